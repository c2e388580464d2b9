#include "support/ScriptedRunner.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace qvtest {

Result ok(std::string out) {
    Result r;
    r.out = std::move(out);
    return r;
}

Result failed(int32_t code, std::string err, std::string out) {
    Result r;
    r.exit = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

Result timedOut(std::string out, int32_t code) {
    Result r;
    r.exit = code;
    r.out = std::move(out);
    r.timedOut = true;
    return r;
}

Result missing(const std::string& path) {
    Result r;
    r.exit = -1;
    r.err = "Could not start " + path + ": No such file or directory";
    return r;
}

Responder passThrough() {
    static std::shared_ptr<platform::CommandRunner> real = platform::makeRealCommandRunner();
    return [](const platform::Command& c) { return real->run(c); };
}

std::vector<std::string> Call::argv() const {
    std::vector<std::string> v{path};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

std::string Call::line() const {
    if (path == "/bin/sh" && args.size() == 2 && args[0] == "-c") return args[1];
    return "";
}

std::string Call::str() const {
    std::string s = path;
    for (const auto& a : args) s += " " + a;
    return s;
}

namespace {
bool isSh(const Call& c) { return c.path == "/bin/sh" && c.args.size() == 2 && c.args[0] == "-c"; }
Responder constant(Result r) {
    return [r = std::move(r)](const platform::Command&) { return r; };
}
} // namespace

ScriptedRunner::Rule& ScriptedRunner::add(std::function<bool(const Call&)> matches, Responder respond) {
    std::lock_guard<std::mutex> g(mutex_);
    auto rule = std::make_unique<Rule>();
    rule->matches_ = std::move(matches);
    rule->respond_ = std::move(respond);
    rules_.push_back(std::move(rule));
    return *rules_.back();
}

ScriptedRunner::Rule& ScriptedRunner::on(std::vector<std::string> argv, Result answer) {
    return on(std::move(argv), constant(std::move(answer)));
}
ScriptedRunner::Rule& ScriptedRunner::on(std::vector<std::string> argv, Responder answer) {
    return add([argv = std::move(argv)](const Call& c) { return c.argv() == argv; }, std::move(answer));
}
ScriptedRunner::Rule& ScriptedRunner::onSh(std::string line, Result answer) {
    return onSh(std::move(line), constant(std::move(answer)));
}
ScriptedRunner::Rule& ScriptedRunner::onSh(std::string line, Responder answer) {
    return add([line = std::move(line)](const Call& c) { return isSh(c) && c.args[1] == line; }, std::move(answer));
}
ScriptedRunner::Rule& ScriptedRunner::onShMatching(const std::string& regex, Result answer) {
    return onShMatching(regex, constant(std::move(answer)));
}
ScriptedRunner::Rule& ScriptedRunner::onShMatching(const std::string& regex, Responder answer) {
    std::regex re(regex, std::regex::ECMAScript);
    return add([re = std::move(re)](const Call& c) { return isSh(c) && std::regex_match(c.args[1], re); },
               std::move(answer));
}

ScriptedRunner::Rule& ScriptedRunner::onTool(std::string path, Result answer) {
    return onTool(std::move(path), constant(std::move(answer)));
}
ScriptedRunner::Rule& ScriptedRunner::onTool(std::string path, Responder answer) {
    return add([path = std::move(path)](const Call& c) { return c.path == path; }, std::move(answer));
}

std::vector<Call> ScriptedRunner::calls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

std::vector<Call> ScriptedRunner::callsTo(const std::string& path) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.path == path) out.push_back(c);
    return out;
}

size_t ScriptedRunner::unusedOnceRules() const {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const auto& r : rules_)
        if (r->once_ && !r->used_) ++n;
    return n;
}

platform::CommandResult ScriptedRunner::run(const platform::Command& command) {
    Call call{command.path,        command.args, command.timeout, command.stdinText,
              command.environment, command.keep, command.environmentOnly};
    Responder respond;
    {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(call);
        for (auto& rule : rules_) {
            if (rule->once_ && rule->used_) continue;
            if (!rule->matches_(call)) continue;
            rule->used_ = true;
            respond = rule->respond_;
            break;
        }
    }
    if (!respond) {
        ADD_FAILURE() << "unexpected command: " << call.str();
        Result r;
        r.exit = -1;
        r.err = "Could not start " + command.path + ": no scripted answer";
        return r;
    }
    return respond(command);
}

ScopedRunner::ScopedRunner()
    : runner_(std::make_shared<ScriptedRunner>()), previous_(platform::setCommandRunner(runner_)) {}

ScopedRunner::~ScopedRunner() { platform::setCommandRunner(previous_); }

std::string fixture(const std::string& relativePath) {
    const std::string path = std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + relativePath;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "missing fixture " << path;
        return "";
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace qvtest
