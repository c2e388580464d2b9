#pragma once
// Network optimisation: the kernel's TCP buffer limits raised to 8 MB (kept in a marked block of
// /etc/sysctl.conf and set live, behind one administrator prompt) and Firefox's connection limits
// raised (a marked block of each profile's user.js); both can be taken back.
#include "selfhelp/ToolWindow.h"

#include <string>
#include <vector>

namespace MacNetOpt {

struct Item {
    std::string key;
    std::string title;
    std::string current;
    std::string recommended;
    std::string detail;
    bool optimal = false;
};

// Six rows: the three kernel limits, Firefox, macOS auto-tuning, Safari and Chrome.
std::vector<Item> check();
bool allOptimal(const std::vector<Item>& items);
// "" on success, "cancelled" when the prompt was declined, else a sentence for the user. The
// Firefox files change only after the administrator step succeeded.
std::string apply(bool restore);

// Pieces, for tests.
std::string adminScript(bool restore);
// `text` without its complete marked blocks (start and end marker each a whole line); an
// unfinished block stays. With `keepEndLineFeed` the end marker's line ending stays in the text.
std::string withoutBlocks(const std::string& text, const std::string& start, const std::string& end,
                          bool keepEndLineFeed = false);
// What user.js becomes.
std::string firefoxText(const std::string& userJs, bool restore);
std::string sizeText(long long bytes);
extern const char* const firefoxBlock;

} // namespace MacNetOpt

class NetworkOptimiseWindow : public selfhelp::ToolWindow {
public:
    static std::shared_ptr<NetworkOptimiseWindow> create();
    void refreshChecks();
    void optimiseAction() { confirmAndApply(false); }
    void restoreAction() { confirmAndApply(true); }
    void confirmAndApply(bool restore);

private:
    NetworkOptimiseWindow();
    std::shared_ptr<platform::Button> optimiseButton_;
    std::shared_ptr<platform::Button> restoreButton_;
};
