// The secure-connect and streamer probes. They keep no state.
#include "inventory/MacHealth.h"

#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace MacHealth {

bool sgnInstalled() { return Shell::exists(platform::path(sgnApp)); }

bool todylEndpointRunning() { return Shell::processRunning("sgn.?agent|sgn_agent|SGNAgent", true); }

namespace {

// The first three lines that mention an identifier, in any letter case.
std::string identifierLines(const std::string& output) {
    std::istringstream in(output);
    std::string line, picked;
    int taken = 0;
    while (taken < 3 && std::getline(in, line)) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("uuid") == std::string::npos && lower.find("deviceid") == std::string::npos) continue;
        picked += line + "\n";
        ++taken;
    }
    return picked;
}

} // namespace

std::string splashtopUuid() {
    if (!Shell::exists(platform::path(splashtopApp))) return "";
    const std::string domain = "/Library/Preferences/com.splashtop.Splashtop-Streamer";
    for (const std::string& path : {platform::path(domain), platform::home() + domain}) {
        const auto r = Shell::run("/usr/bin/defaults", {"read", path}, 10);
        auto id = Regex::first(
            "([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})", identifierLines(r.out));
        if (id) return *id;
    }
    return "";
}

} // namespace MacHealth
