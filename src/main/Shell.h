#pragma once
// Runs command-line tools with a time-out, collecting their output. Never fails.
#include "platform/CommandRunner.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace Shell {

using Result = platform::CommandResult;

// Output is kept whole; past 64 MiB a stream fails the run (exit -1, no output). Callers that
// read log-like output that may not end pass OutputKeep::ends(): the first and last few hundred
// KiB, the rest counted in outDropped and errDropped.
Result run(const std::string& path, const std::vector<std::string>& args, double timeout = 60,
           const std::optional<std::string>& stdinText = std::nullopt,
           const std::optional<std::map<std::string, std::string>>& environment = std::nullopt,
           platform::OutputKeep keep = {});
// The same with `environment` as the child's whole environment: nothing of this process's.
Result runInEnvironment(const std::string& path, const std::vector<std::string>& args, double timeout,
                        const std::map<std::string, std::string>& environment, platform::OutputKeep keep = {});

std::string sh(const std::string& command, double timeout = 30);
bool ok(const std::string& command, double timeout = 30);
std::vector<std::string> lines(const std::string& command, double timeout = 30);
std::optional<int64_t> asInt(const std::string& command, double timeout = 30);
std::optional<nlohmann::json> json(const std::string& command, double timeout = 60);

std::optional<int64_t> firstInt(const std::string& text);
std::optional<double> firstDouble(const std::string& text);
bool exists(const std::string& path);
bool processRunning(const std::string& name, bool fullCommand);
int64_t epoch(double unixSeconds);

// The text as one single-quoted shell word ('it'\''s').
std::string quote(const std::string& text);

// Bounds every tool that the calling thread runs while it lives (the collectors of one
// check-in): a tool's time-out becomes the smaller of its own and the time left until `at`
// (platform clock), and a tool asked for once the time is up is not started (exit -1, "Could
// not start …"), so its step keeps its failure value. The first refusal writes one log line
// naming `what`. An inner deadline never reaches past the one around it.
class Deadline {
public:
    Deadline(double at, std::string what);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Seconds left under this thread's innermost deadline (never below 0); nothing without one.
    static std::optional<double> left();
    // `timeout` capped by the time left.
    static double cap(double timeout);
    // The innermost deadline of this thread, or nothing.
    static Deadline* current();
    // Logs the first refusal of this deadline (later ones stay quiet).
    void refused(const std::string& path);

private:
    double at_;
    std::string what_;
    bool reported_ = false;
    Deadline* outer_;
};

} // namespace Shell
