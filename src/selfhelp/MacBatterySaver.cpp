#include "selfhelp/MacBatterySaver.h"

#include "main/MacAdmin.h"
#include "main/Regex.h"
#include "main/Shell.h"

namespace MacBatterySaver {

namespace {
const char* const kSetting = "lowpowermode\\s+(\\d)";
} // namespace

std::optional<bool> askLaptop() {
    const auto r = Shell::run("/bin/sh", {"-c", "/usr/bin/pmset -g batt 2>/dev/null"}, 30);
    if (r.exit != 0 || r.timedOut || r.out.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return r.out.find("InternalBattery") != std::string::npos;
}

bool isLaptop() { return askLaptop().value_or(false); }

bool isOnFrom(const std::string& g, const std::string& custom) {
    if (auto digit = Regex::first(kSetting, g)) return *digit == "1";
    const size_t at = custom.find("Battery Power");
    if (at == std::string::npos) return false;
    auto digit = Regex::first(kSetting, custom.substr(at));
    return digit && *digit == "1";
}

bool isOn() {
    const std::string g = Shell::sh("/usr/bin/pmset -g 2>/dev/null");
    if (Regex::first(kSetting, g)) return isOnFrom(g, "");
    return isOnFrom(g, Shell::sh("/usr/bin/pmset -g custom 2>/dev/null"));
}

std::string script(bool on) { return std::string("/usr/bin/pmset -b lowpowermode ") + (on ? "1" : "0") + " >/dev/null 2>&1\n"; }

Change set(bool on) {
    const auto r = MacAdmin::run(script(on), 40);
    Change c;
    c.ok = r.exit == 0 && !r.timedOut;
    c.cancelled = !c.ok && r.err.find("-128") != std::string::npos;
    return c;
}

} // namespace MacBatterySaver
