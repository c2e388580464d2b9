#include "selfhelp/MacSecScan.h"

#include "main/Shell.h"
#include "selfhelp/MacSecureFix.h"
#include "selfhelp/Strings.h"

using namespace selfhelp;

namespace MacSecScan {

std::vector<Check> run() {
    std::vector<Check> checks;
    auto onOff = [&](const std::string& name, bool good) { checks.push_back({name, good, good ? "On" : "Off"}); };

    onOff("Gatekeeper (app protection)", contains(lower(Shell::sh("/usr/sbin/spctl --status 2>/dev/null")), "enabled"));
    // Judged as the security check judges it, by fdesetup's own words rather than any "on" in
    // the text: "Off, but will be enabled after the next restart" counts as on.
    onOff("FileVault (disk encryption)", MacSecureFix::fileVaultOn());

    const auto fw = Shell::asInt("/usr/bin/defaults read /Library/Preferences/com.apple.alf globalstate 2>/dev/null");
    checks.push_back({"Firewall", fw && *fw >= 1, !fw ? "Unknown" : *fw >= 1 ? "On" : "Off"});

    onOff("System Integrity Protection", contains(lower(Shell::sh("/usr/bin/csrutil status 2>/dev/null")), "enabled"));

    // A listing that failed is not known, never "Up to date".
    const auto updates = Shell::run("/bin/sh", {"-c", "/usr/sbin/softwareupdate -l 2>&1"}, 30);
    const std::string listing = trim(updates.out);
    if (updates.exit != 0 || updates.timedOut || listing.empty())
        checks.push_back({"Security updates", false, "Unknown"});
    else if (contains(listing, "Label:") || contains(listing, "Title:"))
        checks.push_back({"Security updates", false, "Updates waiting — install them"});
    else
        checks.push_back({"Security updates", true, "Up to date"});
    return checks;
}

} // namespace MacSecScan
