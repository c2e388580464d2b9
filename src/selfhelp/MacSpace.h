#pragma once
// "Free up space": measures well-known folders of the home folder that fill with rebuildable or
// discarded data and, on the user's word, empties the safe ones and the Trash.
#include "selfhelp/ToolWindow.h"

#include <cstdint>
#include <string>
#include <vector>

namespace FreeSpace {

struct Category {
    std::string key;
    std::string name;
    int64_t bytes = 0;
    std::string path;
    bool clearable = false;
    std::string detail;
};

// The categories with something in them, in table order. Nothing when the home folder is not
// a usable one (relative, missing or "/"). Blocks while `du` runs.
std::vector<Category> scan();
// Empties the clearable categories of a fresh scan and asks Finder to empty the Trash; the
// sizes measured before deleting, summed. Never follows a symbolic link: a link inside a folder
// is removed, its target left alone; a category folder reached through a link is left alone.
int64_t clear();
// "1.5 GB" from 2^30 bytes on, else "512 MB".
std::string gb(int64_t bytes);
// The home folder when it is absolute, exists as a folder and is not "/"; else "".
std::string usableHome();
// Opens `sub` ("/Library/Caches") below the home folder without following any link on the way;
// -1 when it cannot.
int openBelowHome(const std::string& home, const std::string& sub);

} // namespace FreeSpace

class FreeSpaceWindow : public selfhelp::ToolWindow {
public:
    static std::shared_ptr<FreeSpaceWindow> create();
    void rescan();
    void clearAction();

private:
    FreeSpaceWindow();
    std::shared_ptr<platform::Button> clearButton_;
    std::shared_ptr<platform::Button> refreshButton_;
};
