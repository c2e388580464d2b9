#pragma once
// The admin-rights edition's menu-bar application: shows the root service's state (read from
// state.json every 5 s) as an icon and a menu, asks for the setup code and installs the
// service through the administrator prompt. It makes no server call of its own.
#include "platform/NotificationCenter.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class StatusItem;
class Timer;
} // namespace platform

class ZelmoraController : public std::enable_shared_from_this<ZelmoraController> {
public:
    // Creates the status item. Hold the controller in a shared_ptr: timers and the
    // installation hold it weakly.
    ZelmoraController();
    ~ZelmoraController();

    void applicationDidFinishLaunching();

    void stateChanged();
    void rebuildMenu();
    void refreshIcon();
    void showEnrol();
    void finishSetup();
    void checkNow();
    void openPortal();

    // A modal question with one text field; nothing on Cancel. Runs on the main thread.
    std::optional<std::string> askText(const std::string& title, const std::string& prompt, bool secure);
    // A modal message, shown later on the main queue.
    void alert(const std::string& title, const std::string& text);
    void notify(const std::string& title, const std::string& body);

    // The host of the edition's default server address, shown in the set-up prompt.
    static std::string dashboardHost();

private:
    // The code prompt of the set-up; nothing or "" when the user gave none.
    std::optional<std::string> askForCode();

    std::shared_ptr<platform::StatusItem> statusItem_;
    std::shared_ptr<platform::Timer> refresh_;
    std::vector<platform::NotificationCenter::Token> observers_;
};
