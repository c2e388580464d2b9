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

Result run(const std::string& path, const std::vector<std::string>& args, double timeout = 60,
           const std::optional<std::string>& stdinText = std::nullopt,
           const std::optional<std::map<std::string, std::string>>& environment = std::nullopt);

std::string sh(const std::string& command, double timeout = 30);
bool ok(const std::string& command, double timeout = 30);
std::vector<std::string> lines(const std::string& command, double timeout = 30);
std::optional<int64_t> asInt(const std::string& command, double timeout = 30);
std::optional<nlohmann::json> json(const std::string& command, double timeout = 60);

std::optional<int64_t> firstInt(const std::string& text);
std::optional<double> firstDouble(const std::string& text);
bool exists(const std::string& path);
bool processRunning(const std::string& name, bool fullCommand);
std::string bundleVersion(const std::string& bundlePath);
int64_t epoch(double unixSeconds);

// The text as one single-quoted shell word ('it'\''s').
std::string quote(const std::string& text);

} // namespace Shell
