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
