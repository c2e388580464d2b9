#pragma once
// Switching a login item off and on again, and the window that shows what starts with the
// user's session (the lists themselves: inventory/MacStartup.h).
#include "inventory/MacStartup.h"
#include "selfhelp/ToolWindow.h"

#include <map>
#include <string>
#include <vector>

namespace StartupItems {

// Removes the login item of that name / adds one for that path at the end, not hidden; true
// when osascript exited 0. Block (at most 20 s).
bool disable(const std::string& name);
bool enable(const std::string& path);

} // namespace StartupItems

class StartupItemsWindow : public selfhelp::ToolWindow {
public:
    static std::shared_ptr<StartupItemsWindow> create();
    void refresh();
    // A card's button: turns its item off or on (the record rides on the button).
    void toggleLogin(platform::Button& sender);
    // The items turned off here and not yet on again, name to path; kept while the window lives.
    const std::map<std::string, std::string>& disabledPaths() const { return disabledPaths_; }

private:
    StartupItemsWindow();
    std::shared_ptr<platform::View> loginCard(const StartupItems::LoginItem& item, bool disabled);
    std::shared_ptr<platform::Button> refreshButton_;
    std::map<std::string, std::string> disabledPaths_;
};
