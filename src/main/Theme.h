#pragma once
// The colour palette of code-built windows: light, dark and cyberpunk (default).
#include "platform/Window.h"

#include <optional>
#include <string>

namespace Theme {

enum class Mode { light, dark, cyberpunk };

inline constexpr const char* modeKey = "qv_theme_mode";
inline constexpr const char* legacyKey = "qv_ai_dark";
inline constexpr const char* changed = "qv_theme_changed";

std::string rawValue(Mode m);
std::optional<Mode> modeFromRaw(const std::string& raw);

Mode mode();
bool setModeValue(Mode m);  // stores only; false when it could not
bool set(Mode m);            // false when the mode could not be stored: nothing changes
void toggle(platform::Window* window);
void applyGlobal();
void apply(platform::Window* window);
std::string moonTitle(platform::Window* window);
bool isCyber();
bool isDark(platform::Window* window);

platform::Color bg();
platform::Color surface();
platform::Color surface2();
platform::Color ink();
platform::Color sub();
platform::Color line();
platform::Color accent();
platform::Color cyan();
platform::Color accentText();

} // namespace Theme
