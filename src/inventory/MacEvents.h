#pragma once
// Failed sign-ins of the last sixteen minutes from the unified log, as event records.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace MacEvents {

inline constexpr const char* kLogCommand =
    "/usr/bin/log show --last 16m --style compact --predicate 'eventMessage CONTAINS \"authentication failure\" "
    "OR eventMessage CONTAINS \"Failed to authenticate\" OR eventMessage CONTAINS \"incorrect password\"' "
    "2>/dev/null | /usr/bin/tail -n +2 | /usr/bin/head -120";

// {"events": [...]}: at most 100 records, in log order.
nlohmann::ordered_json collect();
// The records of one log output, stamped `at`.
nlohmann::ordered_json eventsFrom(const std::string& logOutput, int64_t at);
// FNV-1a over the bytes, started from 0x14650FB0739D0383.
uint64_t lineHash(const std::string& line);

} // namespace MacEvents
