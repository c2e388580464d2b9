#pragma once
// One message from the provider in a small modal panel in the middle of the screen. A critical
// message can only be acknowledged; an ordinary one can also be dismissed. A link, when the
// message has one, is opened through the caller's closure and counts as an acknowledgement.
// Main thread only: show() blocks in the panel's modal loop until the user answers.
#include "platform/Ui.h"
#include "platform/Widgets.h"

#include <functional>
#include <memory>
#include <string>

class NoticeWindow {
public:
    // True when the user pressed the main button or the link; false when the panel was
    // closed with the close glyph or Escape.
    static bool show(const std::string& title, const std::string& body, bool critical, const std::string& caption,
                     const platform::UiColor& accent, const std::string& url = "", const std::string& urlLabel = "",
                     std::function<void(const std::string&)> onOpenURL = nullptr);

    // The panel as built for these arguments, its buttons wired to `self` (tests read it).
    static platform::WidgetWindow build(const std::shared_ptr<NoticeWindow>& self, const std::string& title,
                                        const std::string& body, const std::string& caption,
                                        const platform::UiColor& accent, const std::string& urlLabel);

    void acknowledge();
    void dismiss();
    void openAndAcknowledge();

    NoticeWindow(bool critical, std::string url, std::function<void(const std::string&)> onOpenURL)
        : critical(critical), url(std::move(url)), onOpenURL(std::move(onOpenURL)) {}

    platform::WidgetWindow window;
    bool critical = false;
    std::string url;
    std::function<void(const std::string&)> onOpenURL;
    bool acknowledged = false;

private:
    static platform::Widget pill(const std::string& title, bool filled, const platform::UiColor& colour);
};
