#pragma once
// What starts with the user's session: login items and launch agents.
#include <string>
#include <vector>

namespace StartupItems {

struct LoginItem {
    std::string name;
    std::string path;  // "" when System Events gives none
    bool hidden = false;
};

// The user's login items in System Events' order. One query reads each item's name and path
// together, so a comma in a name cannot shift the pairing. Empty when System Events cannot be
// asked.
std::vector<LoginItem> loginItems();
// The names of ~/Library/LaunchAgents/*.plist without ".plist", sorted; empty when the folder
// cannot be listed.
std::vector<std::string> launchAgents();

// The query's printed answer, one record per item (tests read recorded answers through it).
std::vector<LoginItem> loginItemsFrom(const std::string& answer);
// The AppleScript that prints every login item's name and path.
const std::string& loginItemsScript();

} // namespace StartupItems
