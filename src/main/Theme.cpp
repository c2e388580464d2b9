#include "main/Theme.h"

#include "main/Brand.h"
#include "main/Config.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <cctype>

namespace Theme {
namespace {

using platform::Color;

// The user-defaults reading of a value as a Boolean: numbers are true when not zero, text when
// it starts (after blanks, a sign and zeros) with Y, T or a digit 1-9.
bool boolReading(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && s[i] == '0') ++i;
        if (i >= s.size()) return false;
        char c = s[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
}

Color pick(Color light, Color dark, Color cyber) {
    switch (mode()) {
    case Mode::light: return light;
    case Mode::dark: return dark;
    case Mode::cyberpunk: return cyber;
    }
    return cyber;
}

const Color brandOrange = Color::rgb255(241, 90, 34);

platform::Appearance appearanceFor(Mode m) {
    return m == Mode::light ? platform::Appearance::Light : platform::Appearance::Dark;
}

} // namespace

std::string rawValue(Mode m) {
    switch (m) {
    case Mode::light: return "light";
    case Mode::dark: return "dark";
    case Mode::cyberpunk: return "cyberpunk";
    }
    return "cyberpunk";
}

std::optional<Mode> modeFromRaw(const std::string& raw) {
    if (raw == "light") return Mode::light;
    if (raw == "dark") return Mode::dark;
    if (raw == "cyberpunk") return Mode::cyberpunk;
    return std::nullopt;
}

Mode mode() {
    auto& d = platform::defaults();
    if (auto v = d.get(modeKey); v && v->is_string()) {
        if (auto m = modeFromRaw(v->get<std::string>())) return *m;
    }
    if (auto legacy = d.get(legacyKey)) return boolReading(*legacy) ? Mode::dark : Mode::light;
    return Mode::cyberpunk;
}

bool setModeValue(Mode m) { return platform::defaults().set(modeKey, rawValue(m)); }

bool set(Mode m) {
    // A mode that was not stored is not shown either: mode() still reads the one before.
    if (!setModeValue(m)) return false;
    platform::setAppAppearance(appearanceFor(m));
    platform::notificationCenter().post(changed);
    return true;
}

void toggle(platform::Window*) {
    Mode next = Mode::light;
    switch (mode()) {
    case Mode::light: next = Mode::dark; break;
    case Mode::dark: next = Mode::cyberpunk; break;
    case Mode::cyberpunk: next = Mode::light; break;
    }
    if (!set(next)) Config::tellNotSaved();
}

void applyGlobal() { platform::setAppAppearance(appearanceFor(mode())); }

void apply(platform::Window* window) {
    if (!window) return;
    Mode m = mode();
    window->appearance = appearanceFor(m);
    if (m == Mode::cyberpunk)
        window->background = bg();
    else
        window->background = std::nullopt;
}

std::string moonTitle(platform::Window*) {
    switch (mode()) {
    case Mode::light: return "\u263C";
    case Mode::dark: return "\u263E";
    case Mode::cyberpunk: return "\u2726";
    }
    return "\u2726";
}

bool isCyber() { return mode() == Mode::cyberpunk; }
bool isDark(platform::Window*) { return mode() != Mode::light; }

Color bg() { return pick(Color::rgb255(246, 247, 251), Color::rgb255(16, 21, 32), Color::rgb255(10, 15, 27)); }
Color surface() { return pick(Color{1, 1, 1, 1}, Color::rgb255(27, 33, 48), Color::rgb255(18, 26, 43)); }
Color surface2() { return pick(Color::rgb255(241, 244, 248), Color::rgb255(34, 42, 59), Color::rgb255(26, 36, 57)); }
Color ink() { return pick(Color::rgb255(31, 41, 64), Color::rgb255(230, 234, 240), Color::rgb255(230, 234, 240)); }
Color sub() { return pick(Color::rgb255(91, 100, 128), Color::rgb255(159, 171, 194), Color::rgb255(159, 171, 194)); }
Color line() { return pick(Color::rgb255(226, 229, 238), Color::rgb255(49, 60, 80), Color::rgb255(39, 54, 81)); }
Color accent() { return Brand::accent().value_or(brandOrange); }
Color cyan() { return Color::rgb255(47, 243, 255); }
Color accentText() { return isCyber() ? cyan() : accent(); }

} // namespace Theme
