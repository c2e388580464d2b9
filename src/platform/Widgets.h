#pragma once
// Windows built in code, as data: a small tree of views, stacks, labels and buttons that the
// Ui runs modally (Ui::runModalWindow). Drivers and the headless Ui read the tree; buttons
// carry their actions, which end the modal loop with Ui::stopModal().
#include "platform/Ui.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class FontWeight { Regular, Medium, Semibold, Bold };
enum class TextAlign { Natural, Center };

// Edge distances of a child pinned inside its parent; nothing: not pinned on that edge.
struct Pins {
    std::optional<double> leading, trailing, top, bottom;
};

struct Widget {
    enum class Kind { View, HStack, VStack, Label, Button, Spacer };
    Kind kind = Kind::View;

    std::string name;  // an identifier for drivers ("badge", "close", ...); not shown

    // Label text or button title, and its look.
    std::string text;
    double fontSize = 13;
    FontWeight weight = FontWeight::Regular;
    std::optional<UiColor> textColor;  // nothing: the system label colour
    TextAlign align = TextAlign::Natural;
    bool selectable = false;
    double wrapWidth = 0;  // labels: preferred maximum layout width; 0: one line

    // The layer: fill, border and rounding.
    std::optional<UiColor> fill;
    double fillAlpha = 1;
    std::optional<UiColor> border;
    double borderAlpha = 1;
    double borderWidth = 0;
    double cornerRadius = 0;
    bool clipsToBounds = false;

    // Size: 0 is the intrinsic size.
    double width = 0, height = 0;
    double huggingPriority = 750;  // horizontal content hugging

    // Stacks: gap between children; extra gap after particular children (index -> gap).
    double spacing = 0;
    std::vector<std::pair<size_t, double>> customSpacing;
    bool centerAligned = false;  // cross-axis alignment: centred, else leading

    // Pinned inside the parent instead of being laid out by it (overlays, stripes).
    std::optional<Pins> pinned;

    // Buttons.
    bool bordered = true;
    std::string keyEquivalent;  // "\r" Return, "\x1b" Escape, empty: none
    std::function<void()> action;

    std::vector<Widget> children;

    Widget& add(Widget w) {
        children.push_back(std::move(w));
        return children.back();
    }
    // Depth-first search by name or, for buttons, by title.
    const Widget* find(const std::string& nameOrTitle) const {
        if (name == nameOrTitle || (kind == Kind::Button && text == nameOrTitle)) return this;
        for (const auto& c : children)
            if (auto f = c.find(nameOrTitle)) return f;
        return nullptr;
    }
    // Every button of the tree, in order.
    void buttons(std::vector<const Widget*>& out) const {
        if (kind == Kind::Button) out.push_back(this);
        for (const auto& c : children) c.buttons(out);
    }
};

// A borderless or titled window holding one content view.
struct WidgetWindow {
    std::string title;
    double width = 0;        // content width
    double height = 0;       // content height (0: the content's fitting height)
    bool borderless = false;
    bool opaque = true;
    bool clearBackground = false;
    bool hasShadow = true;
    int level = 0;           // 8: the modal-panel level
    bool movableByBackground = false;
    bool centred = false;
    Widget content;
};

} // namespace platform
