#include "main/Shell.h"
#include "main/RemoteLog.h"
#include "platform/Clock.h"
#include "platform/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace Shell {
namespace {

// Trims white space and line breaks at both ends, Unicode spaces included.
std::string trim(const std::string& t) { return platform::trimWhitespace(t); }

bool blankAfterSpacesAndTabs(const std::string& s) {
    return s.find_first_not_of(" \t") == std::string::npos;
}

thread_local Deadline* tCurrentDeadline = nullptr;

} // namespace

Deadline::Deadline(double at, std::string what) : at_(at), what_(std::move(what)), outer_(tCurrentDeadline) {
    if (outer_ && outer_->at_ < at_) at_ = outer_->at_;
    tCurrentDeadline = this;
}

Deadline::~Deadline() { tCurrentDeadline = outer_; }

std::optional<double> Deadline::left() {
    if (!tCurrentDeadline) return std::nullopt;
    return std::max(0.0, tCurrentDeadline->at_ - platform::clock().now());
}

double Deadline::cap(double timeout) {
    auto l = left();
    return l ? std::min(timeout, *l) : timeout;
}

Deadline* Deadline::current() { return tCurrentDeadline; }

void Deadline::refused(const std::string& path) {
    if (reported_) return;
    reported_ = true;
    RemoteLog::write(what_ + ": out of time — " + path + " and what follows keep their failure values");
}

namespace {

Result runCommand(platform::Command command) {
    if (Deadline* d = Deadline::current()) {
        const double left = *Deadline::left();
        if (left <= 0) {
            d->refused(command.path);
            return Result{-1, "", "Could not start " + command.path + ": out of time", false};
        }
        command.timeout = std::min(command.timeout, left);
    }
    return platform::commandRunner().run(command);
}

platform::Command commandOf(const std::string& path, const std::vector<std::string>& args, double timeout,
                           platform::OutputKeep keep) {
    platform::Command command;
    command.path = path;
    command.args = args;
    command.timeout = timeout;
    command.keep = keep;
    return command;
}

} // namespace

Result run(const std::string& path, const std::vector<std::string>& args, double timeout,
           const std::optional<std::string>& stdinText,
           const std::optional<std::map<std::string, std::string>>& environment, platform::OutputKeep keep) {
    auto command = commandOf(path, args, timeout, keep);
    command.stdinText = stdinText;
    command.environment = environment;
    return runCommand(std::move(command));
}

Result runInEnvironment(const std::string& path, const std::vector<std::string>& args, double timeout,
                        const std::map<std::string, std::string>& environment, platform::OutputKeep keep) {
    auto command = commandOf(path, args, timeout, keep);
    command.environment = environment;
    command.environmentOnly = true;
    return runCommand(std::move(command));
}

std::string sh(const std::string& command, double timeout) {
    return trim(run("/bin/sh", {"-c", command}, timeout).out);
}

// A command stopped at its time-out has not succeeded, whatever status it ended with.
bool ok(const std::string& command, double timeout) {
    const auto r = run("/bin/sh", {"-c", command}, timeout);
    return r.exit == 0 && !r.timedOut;
}

std::vector<std::string> lines(const std::string& command, double timeout) {
    const std::string text = sh(command, timeout);
    std::vector<std::string> result;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string piece = text.substr(start, nl - start);
        if (!blankAfterSpacesAndTabs(piece)) result.push_back(std::move(piece));
        start = nl + 1;
    }
    return result;
}

std::optional<int64_t> asInt(const std::string& command, double timeout) { return firstInt(sh(command, timeout)); }

std::optional<nlohmann::json> json(const std::string& command, double timeout) {
    const Result r = run("/bin/sh", {"-c", command}, timeout, std::nullopt, std::nullopt, platform::OutputKeep::document());
    const std::string& out = r.out;
    if (out.empty() || r.outDropped > 0) return std::nullopt;  // a document cut short does not parse
    auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;  // also the "discarded" value of a parse error
    return parsed;
}

// A run of digits too long for a signed 64-bit integer gives nothing rather than a wrapped or
// clamped number.
std::optional<int64_t> firstInt(const std::string& text) {
    const size_t begin = text.find_first_of("0123456789");
    if (begin == std::string::npos) return std::nullopt;
    size_t end = text.find_first_not_of("0123456789", begin);
    if (end == std::string::npos) end = text.size();
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
    if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    return value;
}

// Reads [-]digits[.digits][(e|E)[+-]digits] at the first digit, "." or "-"; hexadecimal,
// "inf" and "nan" are not numbers here. A value out of the double range gives nothing.
std::optional<double> firstDouble(const std::string& text) {
    const size_t begin = text.find_first_of("0123456789.-");
    if (begin == std::string::npos) return std::nullopt;
    auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    size_t i = begin;
    if (text[i] == '-') ++i;
    size_t digits = 0;
    while (digit(i)) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (digit(j)) {
            while (digit(j)) ++j;
            i = j;
        }
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + i, value);
    if (ec != std::errc() || ptr != text.data() + i || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// An empty pattern would match every process, and one starting with "-" would be read as an
// option; neither asks whether a particular process runs.
bool processRunning(const std::string& name, bool fullCommand) {
    if (name.empty()) return false;
    std::vector<std::string> args{fullCommand ? "-if" : "-ix"};
    if (name[0] == '-') args.emplace_back("--");
    args.push_back(name);
    const auto r = run("/usr/bin/pgrep", args, 10);
    return r.exit == 0 && !r.timedOut && !trim(r.out).empty();
}

int64_t epoch(double unixSeconds) {
    if (std::isnan(unixSeconds)) return 0;
    constexpr double kLimit = 9.2e18;  // inside the int64 range
    if (unixSeconds >= kLimit) return static_cast<int64_t>(kLimit);
    if (unixSeconds <= -kLimit) return static_cast<int64_t>(-kLimit);
    return static_cast<int64_t>(std::trunc(unixSeconds));
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

} // namespace Shell
