// Text placed in shell lines: Shell::quote'd text comes back from a real /bin/sh byte for byte,
// and the forwarder's install script stays a valid script whatever path and user it names.
#include "FuzzSupport.h"
#include "main/Shell.h"
#include "webfilter/MacDnsProxy.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Runs /bin/sh with the arguments; its standard output and exit status.
std::pair<std::string, int> sh(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    std::string sh = "/bin/sh";
    argv.push_back(sh.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // libFuzzer's time-out alarm interrupts these calls: a read or wait cut short by it is
    // asked again, and the output is read to its end, however many pieces it comes in.
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) qvfuzz::fail("reading the shell's output");
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) qvfuzz::fail("waiting for the shell");
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const auto f = qvfuzz::fields(data, size, 2);
    std::string word;
    for (char c : f[0])
        if (c != '\0') word += c;  // an argument list cannot carry NUL at all
    const auto [echoed, status] = sh({"-c", "printf '%s' " + Shell::quote(word)});
    QVFUZZ_CHECK(status == 0 && echoed == word);

    std::string owner;
    for (char c : f[1])
        if (c != '\0') owner += c;
    const std::string script = MacDnsProxy::installScript(word, {std::string(64, '0'), 1}, R"({"on":true})", owner);
    QVFUZZ_CHECK(sh({"-n", "-c", script}).second == 0);
    return 0;
}
