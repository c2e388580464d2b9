#pragma once
// A strict stand-in for the process runner: every command the code runs must match a rule the
// test gave, or the test fails. Every call is recorded for assertions.
//
//   qvtest::ScopedRunner runner;                      // installed until the end of the scope
//   runner->on({"/usr/sbin/scutil", "--dns"}, qvtest::ok(qvtest::fixture("scutil/dns.txt")));
//   runner->onSh("networksetup -listallnetworkservices", qvtest::ok("Wi-Fi\n"));
//   runner->onShMatching("^defaults read .*", qvtest::failed(1, "does not exist"));
//   runner->on({"/usr/bin/pgrep", "-ix", "zoom"}, qvtest::ok("42\n")).once();
//   runner->onSh("date +%s", [](const platform::Command& c) { return qvtest::ok("17\n"); });
//   ... code under test ...
//   EXPECT_EQ(runner->calls().size(), 2u);
//
// Matching: rules are tried in the order they were added and the first that matches answers.
// A rule made .once() answers one call and is then skipped, so a run of once-rules answers
// successive calls in order (put a lasting rule after them for the calls that follow).
// "Sh" rules match only "/bin/sh" "-c" <line> (the form Shell::sh/ok/lines/asInt/json use).
// An unmatched call is a test failure (ADD_FAILURE naming the argv) and answers exit -1 with
// "Could not start …", as a missing tool would. Thread-safe; answers are computed outside the lock.
#include "platform/CommandRunner.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qvtest {

using Result = platform::CommandResult;
using Responder = std::function<Result(const platform::Command&)>;

// Answers: exit 0 with this output; exit `code` with this error output; stopped at the time-out
// (by SIGTERM, or with the child's own status when it had exited and a descendant held its
// output open); a tool that could not start (as a macOS tool on this machine).
Result ok(std::string out = "");
Result failed(int32_t code, std::string err = "", std::string out = "");
Result timedOut(std::string out = "", int32_t code = 15);
Result missing(const std::string& path);
// Runs the command for real (a tool this machine has, such as curl or openssl).
Responder passThrough();

// One recorded call.
struct Call {
    std::string path;
    std::vector<std::string> args;
    double timeout = 0;
    std::optional<std::string> stdinText;
    std::optional<std::map<std::string, std::string>> environment;
    platform::OutputKeep keep;
    bool environmentOnly = false;  // `environment` is the child's whole environment

    std::vector<std::string> argv() const;  // path followed by args
    std::string line() const;               // the line of a "/bin/sh" "-c" call, else ""
    std::string str() const;                // argv joined by spaces, for messages
};

class ScriptedRunner : public platform::CommandRunner {
public:
    class Rule {
    public:
        Rule& once() {
            once_ = true;
            return *this;
        }

    private:
        friend class ScriptedRunner;
        std::function<bool(const Call&)> matches_;
        Responder respond_;
        bool once_ = false;
        bool used_ = false;
    };

    // Exact argv: the path followed by every argument.
    Rule& on(std::vector<std::string> argv, Result answer);
    Rule& on(std::vector<std::string> argv, Responder answer);
    // "/bin/sh" "-c" with exactly this line.
    Rule& onSh(std::string line, Result answer);
    Rule& onSh(std::string line, Responder answer);
    // "/bin/sh" "-c" with a line the ECMAScript regex matches as a whole.
    Rule& onShMatching(const std::string& regex, Result answer);
    Rule& onShMatching(const std::string& regex, Responder answer);
    // Every call of this tool, whatever its arguments.
    Rule& onTool(std::string path, Result answer);
    Rule& onTool(std::string path, Responder answer);

    std::vector<Call> calls() const;
    // The calls whose argv starts with this path (or, for "/bin/sh", every sh -c call).
    std::vector<Call> callsTo(const std::string& path) const;
    // Once-rules that have not answered yet.
    size_t unusedOnceRules() const;

    platform::CommandResult run(const platform::Command& command) override;

private:
    Rule& add(std::function<bool(const Call&)> matches, Responder respond);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Rule>> rules_;
    std::vector<Call> calls_;
};

// Installs a fresh ScriptedRunner for the lifetime of the object and puts the previous runner back.
class ScopedRunner {
public:
    ScopedRunner();
    ~ScopedRunner();
    ScopedRunner(const ScopedRunner&) = delete;
    ScopedRunner& operator=(const ScopedRunner&) = delete;

    ScriptedRunner& runner() { return *runner_; }
    ScriptedRunner* operator->() { return runner_.get(); }

private:
    std::shared_ptr<ScriptedRunner> runner_;
    std::shared_ptr<platform::CommandRunner> previous_;
};

// The text of tests/fixtures/<relativePath>; a missing file fails the test and gives "".
std::string fixture(const std::string& relativePath);

} // namespace qvtest
