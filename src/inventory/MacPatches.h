#pragma once
// The macOS updates Software Update offers, and the install history.
#include <nlohmann/json.hpp>
#include <string>

namespace MacPatches {

// {"available", "history", "error"}. Sets the device facts' restart flag.
nlohmann::ordered_json scan();
bool isSecurity(const std::string& label, const std::string& title);
// The text's SHA-256 shaped as a UUID: the first 32 hexadecimal digits grouped 8-4-4-4-12.
std::string pseudoId(const std::string& text);

// Parsers of recorded tool output. `reboot` tells whether any listed update needs a restart.
nlohmann::ordered_json availableFrom(const std::string& listing, bool& reboot);
nlohmann::ordered_json historyFrom(const std::string& history);
// The listing's time-out message for a bound of `seconds`.
std::string timeoutMessage(double seconds);

} // namespace MacPatches
