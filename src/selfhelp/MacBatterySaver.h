#pragma once
// Low Power Mode on battery, read from and switched through pmset. Keeps no state; every call
// asks the system afresh and blocks while the tool runs.
#include <optional>
#include <string>

namespace MacBatterySaver {

// Posted (through the notification center) when the system's power state, Low Power Mode among
// it, changed.
inline constexpr const char* powerStateChanged = "NSProcessInfoPowerStateDidChangeNotification";

struct Change {
    bool ok = false;         // the change was made
    bool cancelled = false;  // the administrator prompt was declined
};

// The Mac has an internal battery; false when pmset cannot say.
bool isLaptop();
// The same, or nothing when pmset failed, timed out or said nothing.
std::optional<bool> askLaptop();
// Low Power Mode is on for battery power; false when it cannot be read.
bool isOn();
// Switches it through the administrator prompt.
Change set(bool on);

// The reading on pmset's output: `-g` first, the battery section of `-g custom` when `-g` does
// not name the setting.
bool isOnFrom(const std::string& pmsetG, const std::string& pmsetCustom);
std::string script(bool on);

} // namespace MacBatterySaver
