#include "main/MacAdmin.h"

#include "platform/SystemInfo.h"

namespace MacAdmin {

// The script travels in the environment and AppleScript quotes it as one shell word, so it never
// appears on a command line and is never pasted into the AppleScript text.
Shell::Result run(const std::string& script, double timeout) {
    if (platform::systemInfo().euid() == 0) return Shell::run("/bin/sh", {"-c", script}, timeout);
    static const std::string kAppleScript =
        "set s to (system attribute \"QVADM_SCRIPT\")\n"
        "do shell script \"/bin/sh -c \" & (quoted form of s) with administrator privileges";
    return Shell::run("/usr/bin/osascript", {"-e", kAppleScript}, timeout, std::nullopt,
                      std::map<std::string, std::string>{{"QVADM_SCRIPT", script}, {"TERM", "dumb"}});
}

} // namespace MacAdmin
