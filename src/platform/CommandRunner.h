#pragma once
// Runs a child process. Behind Shell::run; tests install a scripted runner.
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
};

struct Command {
    std::string path;
    std::vector<std::string> args;
    double timeout = 60;
    std::optional<std::string> stdinText;
    std::optional<std::map<std::string, std::string>> environment;  // merged over this process's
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
