#pragma once
// Runs a child process. Behind Shell::run; tests install a scripted runner.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CommandResult {
    int32_t exit = 0;
    std::string out;
    std::string err;
    bool timedOut = false;
    // Bytes left out between the kept start and end of a long output (OutputKeep::ends), or read
    // past the cap; 0 when the stream came whole.
    uint64_t outDropped = 0;
    uint64_t errDropped = 0;
};

// How much of each output stream a run keeps. By default all of it, up to `cap` bytes: a stream
// that goes past the cap fails the run (the child is stopped; exit -1, no output, the bytes read
// counted as dropped), so that what a caller parses is never a document with a hole in it.
// Log-like output that may not end opts into ends(): its first `head` and last `tail` bytes, cut
// at a line end where one is near, and a count of the bytes between them.
struct OutputKeep {
    bool cut = false;
    size_t head = 512 * 1024;
    size_t tail = 256 * 1024;
    size_t cap = size_t{64} << 20;

    static constexpr OutputKeep whole() { return OutputKeep{}; }
    // Output read as one document (JSON, a property list).
    static constexpr OutputKeep document() { return whole(); }
    static constexpr OutputKeep ends() { return OutputKeep{true}; }
};

struct Command {
    std::string path;
    std::vector<std::string> args;
    double timeout = 60;
    std::optional<std::string> stdinText;
    std::optional<std::map<std::string, std::string>> environment;  // merged over this process's
    // The child gets `environment` alone (an empty one when there is none), nothing of this process's.
    bool environmentOnly = false;
    OutputKeep keep;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run(const Command& command) = 0;
};

CommandRunner& commandRunner();
std::shared_ptr<CommandRunner> setCommandRunner(std::shared_ptr<CommandRunner> r);
std::shared_ptr<CommandRunner> makeRealCommandRunner();

} // namespace platform
