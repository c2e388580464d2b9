#pragma once
// Colours, appearances and the window base that the UI stand-in builds on.
#include <optional>
#include <string>

namespace platform {

struct Color {
    double r = 0, g = 0, b = 0, a = 1;  // sRGB components 0...1
    static Color rgb255(int r, int g, int b) { return Color{r / 255.0, g / 255.0, b / 255.0, 1}; }
    bool operator==(const Color&) const = default;
};

enum class Appearance { Light, Dark };

// The system's semantic colours (they follow light and dark mode on the real platform).
enum class SystemColor {
    None, Label, SecondaryLabel, TertiaryLabel, Red, Orange, Yellow, Green, Blue, Gray,
    Text, Link, ControlAccent, TextBackground, ControlBackground, Separator
};

// A system colour, a fixed sRGB colour, or a pair that follows the appearance.
struct UiColor {
    SystemColor system = SystemColor::None;  // None: `rgb` is the colour
    Color rgb;
    std::optional<Color> dark;  // the colour in dark appearance, when it differs

    static UiColor named(SystemColor s) { return UiColor{s, {}, std::nullopt}; }
    static UiColor fixed(Color c) { return UiColor{SystemColor::None, c, std::nullopt}; }
    static UiColor dynamic(Color light, Color darkColour) { return UiColor{SystemColor::None, light, darkColour}; }
    // The fixed colour shown in this appearance (system colours: `rgb`, unset).
    Color in(Appearance a) const { return a == Appearance::Dark && dark ? *dark : rgb; }
    bool operator==(const UiColor&) const = default;
};

// A window: what every code-built window shares (title, appearance, background).
class Window {
public:
    virtual ~Window() = default;
    std::string title;
    Appearance appearance = Appearance::Light;
    // nullopt: the system's window background colour.
    std::optional<Color> background;
};

// The application's appearance (NSApp.appearance).
void setAppAppearance(Appearance a);
Appearance appAppearance();

} // namespace platform
