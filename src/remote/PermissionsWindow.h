#pragma once
// The permissions guide: a small floating window that explains the two privacy permissions a
// technician needs (Screen Recording, and input control), shows a live tick per permission,
// offers to ask for each, and says when everything is ready. At most one at a time; all window
// work runs on the main thread.
#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class UiWindow;
class View;
class Label;
class Button;
} // namespace platform

class PermissionsWindow : public std::enable_shared_from_this<PermissionsWindow> {
public:
    // Shows the guide (with a one-line reason when given); from another thread it hops to the
    // main thread and returns at once.
    static void present(const std::optional<std::string>& reason = std::nullopt);
    // Both permissions are granted.
    static bool allGranted();
    // What the system calls the input-control permission.
    static std::string accessibilityPaneName();
    // The guide's window while it is open (tests).
    static std::shared_ptr<platform::UiWindow> openWindow();

    ~PermissionsWindow();

private:
    struct Item {
        std::string title, purpose, note;
        std::function<bool()> isGranted;
        std::function<void()> request;
    };
    struct Row {
        Item item;
        std::shared_ptr<platform::View> view, dot;
        std::shared_ptr<platform::Label> statusText;
        std::shared_ptr<platform::Button> button;
        void setGranted(bool granted);
    };

    PermissionsWindow();
    static std::shared_ptr<PermissionsWindow>& shared();
    void buildBody();
    void show(const std::optional<std::string>& reason);
    void refresh();
    void refreshSoon();
    void closeCard();
    void windowWillClose();
    static std::shared_ptr<platform::Button> pill(const std::string& title, bool filled, platform::UiColor colour);

    std::vector<Item> items_;
    std::vector<std::shared_ptr<Row>> rows_;
    std::shared_ptr<platform::Timer> timer_;
    platform::ActivationPolicy previousPolicy_ = platform::ActivationPolicy::Accessory;
    std::shared_ptr<platform::UiWindow> window_;
    std::shared_ptr<platform::Label> reasonLabel_;
    std::shared_ptr<platform::Label> statusLabel_;
    platform::UiColor accent_;
    double width_ = 500;
};
