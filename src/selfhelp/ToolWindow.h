#pragma once
// The frame the self-help tool windows share: one window per tool, created once and kept; a
// heading, a status line, a scrolling column of result cards and a row of buttons at the
// bottom; a busy guard; work on the global queue with the result applied on the main queue.
//
// Main thread only, except the work closures handed to background(), which run on the global
// queue and must not touch views. Work closures hold the controller, so a window closed during
// a load still receives its result.
#include "platform/Dispatch.h"
#include "platform/Widgets.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace selfhelp {

// How a window tells the provider what the user did: the tray's self-fix report (identifier,
// label, result). While none is set (not the tray, or not connected) nothing is reported.
using ReportHook = std::function<void(const std::string& fix, const std::string& label, const std::string& result)>;
// Returns the current tray key, or nothing. Called on the windows' work queues.
using KeySource = std::function<std::optional<std::string>()>;

// A label of a card: text, font, colour (nothing: the label colour), wrapping.
struct CardLine {
    CardLine(std::string t, platform::Font f = platform::Font::system(13),
             std::optional<platform::UiColor> c = std::nullopt, bool w = false)
        : text(std::move(t)), font(f), color(std::move(c)), wraps(w) {}
    std::string text;
    platform::Font font;
    std::optional<platform::UiColor> color;
    bool wraps = false;
};

platform::UiColor secondaryColour();
platform::UiColor namedColour(platform::SystemColor c);

class ToolWindow : public std::enable_shared_from_this<ToolWindow> {
public:
    struct Layout {
        std::string toolName;  // after the product name and " · " in the title
        platform::Size content;
        platform::Size minimum;
        std::string heading;
        std::string status;    // the status line at creation
        double spacing = 10;   // between cards
    };
    static constexpr double cardMinWidth = 460;

    virtual ~ToolWindow() = default;
    ToolWindow(const ToolWindow&) = delete;
    ToolWindow& operator=(const ToolWindow&) = delete;

    std::shared_ptr<platform::UiWindow> window() const { return window_; }
    std::shared_ptr<platform::StackView> stack() const { return stack_; }
    std::string status() const { return statusLabel_ ? statusLabel_->text : ""; }
    bool busy() const { return busy_; }
    // Shows the window, key and front.
    void show();

    // Where results go (the tray's self-fix report); process-wide, any thread.
    static void setReportHook(ReportHook hook);
    static void report(const std::string& fix, const std::string& label, const std::string& result);

protected:
    explicit ToolWindow(Layout layout);

    // Builds the frame: heading, status line, the scroll view with the stack, and the buttons
    // along the bottom from left to right. `extraTop` pushes the status line down (a subtitle
    // or an input row sits above it).
    void buildFrame(const std::vector<std::shared_ptr<platform::Button>>& buttons, double extraTop = 0);
    // A bottom-row button whose action calls `method` on this window while it lives.
    template <class T>
    std::shared_ptr<platform::Button> button(const std::string& title, void (T::*method)(),
                                             const std::string& key = "", bool command = false) {
        std::weak_ptr<T> weak = std::static_pointer_cast<T>(shared_from_this());
        auto b = platform::Button::make(title, [weak, method](platform::Button&) {
            if (auto self = weak.lock()) ((*self).*method)();
        });
        b->keyEquivalent = key;
        b->keyCommand = command;
        return b;
    }

    void setStatus(const std::string& text);
    void clearStack();
    void append(const std::shared_ptr<platform::View>& v);

    // Runs `work` on the global queue, then `done` with its result on the main queue.
    template <class Work, class Done>
    void background(Work work, Done done) {
        auto self = shared_from_this();
        platform::dispatch().global().async([self, work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            platform::dispatch().main().async(
                [self, result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
        });
    }

    // The family's card: the lines stacked top to bottom with `gaps` between them (one fewer
    // than lines; missing gaps are 2), on a translucent rounded plate.
    static std::shared_ptr<platform::View> card(const std::vector<CardLine>& lines, const std::vector<double>& gaps,
                                                double topBottom = 10, double sides = 12,
                                                double minWidth = cardMinWidth);
    static std::shared_ptr<platform::Label> label(const CardLine& line);
    // The general pasteboard gets `text`; the status line says so.
    void copyForSupport(const std::string& text);

    Layout layout_;
    std::shared_ptr<platform::UiWindow> window_;
    std::shared_ptr<platform::Label> headerLabel_;
    std::shared_ptr<platform::Label> statusLabel_;
    std::shared_ptr<platform::ScrollView> scroll_;
    std::shared_ptr<platform::StackView> stack_;
    bool busy_ = false;
};

// "Left as it was — " begins the line a window shows when the administrator prompt was declined.
inline constexpr const char* declinedPrefix = "Left as it was — ";
inline constexpr const char* copiedText = "Copied — paste it into your ticket or message to us.";

// A count with its noun, "s" unless it is 1 ("1 login item", "3 login items").
std::string plural(size_t n, const std::string& noun);

} // namespace selfhelp
