// Each line's id is a hash of the line itself, so the same line reported by overlapping
// collections keeps its id.
#include "inventory/MacEvents.h"

#include "inventory/Collect.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Text.h"

#include <cmath>
#include <cstdio>

namespace MacEvents {

uint64_t lineHash(const std::string& line) {
    uint64_t hash = 0x14650FB0739D0383ull;
    for (unsigned char byte : line) {
        hash ^= byte;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

nlohmann::ordered_json eventsFrom(const std::string& output, int64_t at) {
    auto events = nlohmann::ordered_json::array();
    for (const std::string& raw : collect::splitNonEmpty(output, '\n')) {
        const std::string line = collect::trimBlanks(raw);
        if (line.empty()) continue;
        if (events.size() >= 100) break;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(lineHash(line)));
        nlohmann::ordered_json e;
        e["id"] = std::string("macauth:") + hex;
        e["at"] = at;
        e["category"] = "auth";
        e["severity"] = 1;
        e["action"] = "";
        e["actor"] = "";
        e["message"] = "failed sign-in (mac)";
        e["detail"] = platform::graphemePrefix(line, 300);
        events.push_back(std::move(e));
    }
    return events;
}

nlohmann::ordered_json collect() {
    const int64_t now = int64_t(std::floor(platform::clock().now()));
    const auto r = Shell::run("/bin/sh", {"-c", kLogCommand}, 60);
    nlohmann::ordered_json result;
    result["events"] = r.timedOut ? nlohmann::ordered_json::array() : eventsFrom(r.out, now);
    return result;
}

} // namespace MacEvents
