#include "tray/NoticeWindow.h"

#include <algorithm>

using platform::FontWeight;
using platform::Pins;
using platform::SystemColor;
using platform::UiColor;
using platform::Widget;

namespace {

std::string upper(std::string s) {
    // ASCII only: other letters stay as written.
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// A rough intrinsic width of a one-line title (the platform measures the real one).
double textWidth(const std::string& s, double fontSize) {
    size_t glyphs = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++glyphs;
    return double(glyphs) * fontSize * 0.6;
}

Widget label(std::string text, double size, FontWeight weight, UiColor colour, double wrap = 0) {
    Widget w;
    w.kind = Widget::Kind::Label;
    w.text = std::move(text);
    w.fontSize = size;
    w.weight = weight;
    w.textColor = colour;
    w.wrapWidth = wrap;
    return w;
}

} // namespace

Widget NoticeWindow::pill(const std::string& title, bool filled, const UiColor& colour) {
    Widget b;
    b.kind = Widget::Kind::Button;
    b.text = title;
    b.bordered = false;
    b.fontSize = 13;
    b.weight = FontWeight::Semibold;
    b.cornerRadius = 15;
    b.height = 30;
    b.width = std::max(textWidth(title, 13) + 28, 76.0);
    if (filled) {
        b.fill = colour;
        b.textColor = UiColor::fixed({1, 1, 1, 1});
    } else {
        b.fill = UiColor::fixed({0, 0, 0, 0});
        b.border = colour;
        b.borderAlpha = 0.6;
        b.borderWidth = 1;
        b.textColor = colour;
    }
    return b;
}

platform::WidgetWindow NoticeWindow::build(const std::shared_ptr<NoticeWindow>& self, const std::string& title,
                                           const std::string& body, const std::string& caption,
                                           const UiColor& accentIn, const std::string& urlLabel) {
    const bool critical = self->critical;
    const UiColor accent = critical ? UiColor::named(SystemColor::Red) : accentIn;
    std::weak_ptr<NoticeWindow> weak = self;
    auto call = [weak](void (NoticeWindow::*m)()) {
        return [weak, m] {
            if (auto s = weak.lock()) ((*s).*m)();
        };
    };

    platform::WidgetWindow win;
    win.width = 460;
    win.borderless = true;
    win.opaque = false;
    win.clearBackground = true;
    win.hasShadow = true;
    win.level = 8;
    win.movableByBackground = true;
    win.centred = true;

    Widget& content = win.content;
    content.name = "content";
    content.cornerRadius = 14;
    // No fill of its own: the system window-background colour shows.
    content.clipsToBounds = true;
    content.width = 460;

    Widget stripe;
    stripe.name = "stripe";
    stripe.fill = accent;
    stripe.width = 6;
    stripe.pinned = Pins{0.0, std::nullopt, 0.0, 0.0};
    content.add(stripe);

    Widget badge;
    badge.name = "badge";
    badge.width = 30;
    badge.height = 30;
    badge.cornerRadius = 15;
    badge.fill = accent;
    badge.fillAlpha = 0.15;
    Widget glyph = label(critical ? "!" : "i", 17, FontWeight::Bold, accent);
    glyph.align = platform::TextAlign::Center;
    glyph.name = "badge-glyph";
    badge.add(glyph);

    Widget header;
    header.kind = Widget::Kind::HStack;
    header.name = "header";
    header.spacing = 10;
    header.centerAligned = true;
    header.add(badge);
    Widget cap = label(upper(caption), 11, FontWeight::Bold, accent);
    cap.name = "caption";
    header.add(cap);

    Widget titleLabel = label(title, 18, FontWeight::Semibold, UiColor::named(SystemColor::Label), 406);
    titleLabel.name = "title";
    Widget bodyLabel = label(body, 13, FontWeight::Regular, UiColor::named(SystemColor::SecondaryLabel), 406);
    bodyLabel.name = "body";

    Widget row;
    row.kind = Widget::Kind::HStack;
    row.name = "buttons";
    row.spacing = 10;
    row.huggingPriority = 250;
    row.pinned = Pins{0.0, 0.0, std::nullopt, std::nullopt};
    Widget spacer;
    spacer.kind = Widget::Kind::Spacer;
    spacer.huggingPriority = 250;
    row.add(spacer);
    if (!self->url.empty() && !urlLabel.empty()) {
        Widget link = pill(urlLabel, false, accent);
        link.name = "link";
        link.action = call(&NoticeWindow::openAndAcknowledge);
        row.add(link);
    }
    Widget main = pill(critical ? "Acknowledge" : "OK", true, accent);
    main.name = "main";
    main.keyEquivalent = "\r";
    main.action = call(&NoticeWindow::acknowledge);
    row.add(main);

    Widget stack;
    stack.kind = Widget::Kind::VStack;
    stack.name = "stack";
    stack.spacing = 12;
    stack.customSpacing = {{2, 18}};  // after the body
    stack.pinned = Pins{30.0, 24.0, 22.0, 22.0};
    stack.add(header);
    stack.add(titleLabel);
    stack.add(bodyLabel);
    stack.add(row);
    content.add(stack);

    if (!critical) {
        Widget close;
        close.kind = Widget::Kind::Button;
        close.name = "close";
        close.text = "\u2715";
        close.bordered = false;
        close.fontSize = 14;
        close.textColor = UiColor::named(SystemColor::TertiaryLabel);
        close.keyEquivalent = "\x1b";
        close.pinned = Pins{std::nullopt, 10.0, 8.0, std::nullopt};
        close.action = call(&NoticeWindow::dismiss);
        content.add(close);
    }
    return win;
}

bool NoticeWindow::show(const std::string& title, const std::string& body, bool critical, const std::string& caption,
                        const UiColor& accent, const std::string& url, const std::string& urlLabel,
                        std::function<void(const std::string&)> onOpenURL) {
    auto self = std::make_shared<NoticeWindow>(critical, url, std::move(onOpenURL));
    self->window = build(self, title, body, caption, accent, urlLabel);

    platform::Ui& ui = platform::ui();
    platform::ActivationPolicy before = ui.activationPolicy();
    ui.setActivationPolicy(platform::ActivationPolicy::Regular);
    ui.activate();
    if (critical) ui.beep();
    ui.runModalWindow(self->window);
    ui.setActivationPolicy(before);
    return self->acknowledged;
}

void NoticeWindow::acknowledge() {
    acknowledged = true;
    platform::ui().stopModal();
}

void NoticeWindow::dismiss() { platform::ui().stopModal(); }

void NoticeWindow::openAndAcknowledge() {
    if (!url.empty() && onOpenURL) onOpenURL(url);
    acknowledged = true;
    platform::ui().stopModal();
}
