#pragma once
// What starts when the user logs in: the login items System Events keeps, the user's launch
// agents, and switching a login item off and on again; the window that shows them.
#include "selfhelp/ToolWindow.h"

#include <map>
#include <string>
#include <vector>

namespace StartupItems {

struct LoginItem {
    std::string name;
    std::string path;  // empty when System Events gives none
    bool hidden = false;
    bool operator==(const LoginItem&) const = default;
};

// The AppleScript that lists every login item as name and path together, one record per item,
// so a name holding a comma can never shift the pairing.
extern const char* const kListScript;

// The current user's login items in System Events' order; empty when it cannot be asked.
// Blocks (osascript, at most 30 s).
std::vector<LoginItem> loginItems();
// The records printed by kListScript.
std::vector<LoginItem> parseList(const std::string& output);
// The names of the user's launch agents (~/Library/LaunchAgents/*.plist without ".plist"), sorted.
std::vector<std::string> launchAgents();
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
