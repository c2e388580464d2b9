#include "selfhelp/MacSecureFix.h"

#include "main/Api.h"
#include "main/Json.h"
#include "main/MacAdmin.h"
#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Text.h"
#include "selfhelp/Strings.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <plist/plist.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace selfhelp;

namespace MacSecureFix {

namespace {

using Kind = State::Kind;

struct UpdateKey {
    const char* id;
    const char* pref;
    const char* label;
};
const UpdateKey kUpdateKeys[] = {
    {"auto_check", "AutomaticCheckEnabled", "Automatic update checks"},
    {"auto_download", "AutomaticDownload", "Download updates automatically"},
    {"critical", "CriticalUpdateInstall", "Install security responses automatically"},
    {"config_data", "ConfigDataInstall", "Install system data files (XProtect) automatically"},
};

const char* const kFirewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
const char* const kSipAdvice =
    "It can only be turned back on from Recovery. Apple silicon: shut down, hold the power button until “Loading "
    "startup options” appears, choose Options → Continue. Intel: restart holding ⌘R. Then choose Utilities → "
    "Terminal, type csrutil enable, press Return, and restart. Or log a ticket and Quorvell will help.";
const char* const kXProtectAdvice =
    "macOS’s own malware protection is missing, which shouldn’t happen. Please call Quorvell or log a ticket.";
const char* const kUnreadable = "Couldn't be read — check again in a moment";

std::mutex& sleepLock() {
    static std::mutex m;
    return m;
}
std::function<void(double)>& sleeper() {
    static std::function<void(double)> s;
    return s;
}
void pause(double seconds) {
    std::function<void(double)> s;
    {
        std::lock_guard<std::mutex> g(sleepLock());
        s = sleeper();
    }
    if (s)
        s(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string out(const std::string& tool, const std::vector<std::string>& args, double timeout) {
    return Shell::run(tool, args, timeout).out;
}

// The outcome of one reading: on, not on, or not known.
enum class Reading { on, notOn, unknown };

Item make(const char* id, const char* control, const char* label, Reading r, State whenOff, const char* offText,
          const Exceptions& exceptions) {
    Item item{id, control, label, {}, ""};
    if (r == Reading::on) {
        item.state = {Kind::on, ""};
        item.detail = "On";
        return item;
    }
    item.detail = r == Reading::unknown ? kUnreadable : offText;
    if (auto e = exceptions.find(control); e != exceptions.end())
        item.state = {Kind::excepted, e->second};
    else if (r == Reading::unknown)
        item.state = {Kind::unknown, ""};
    else
        item.state = std::move(whenOff);
    return item;
}

} // namespace

void setSleepForTests(std::function<void(double)> sleep) {
    std::lock_guard<std::mutex> g(sleepLock());
    sleeper() = std::move(sleep);
}

Exceptions exceptions(const std::optional<std::string>& key) {
    Exceptions map;
    if (!key || key->empty()) return map;
    const Api::Reply r = Api::postSync("/qvrmm/agent/security-exceptions", JsonDict::object(), *key, 15);
    if (r.status != 200 || !r.json || !Json::asBool(*r.json, "ok")) return map;
    for (const auto& e : Json::arr(*r.json, "exceptions")) {
        const std::string control = Json::str(e, "control");
        if (!control.empty()) map[control] = Json::str(e, "reason");
    }
    return map;
}

// A preference that is simply not set counts as on; a reading that failed is not known.
Pref updatePref(const std::string& preferenceKey) {
    const auto r =
        Shell::run("/usr/bin/defaults", {"read", "/Library/Preferences/com.apple.SoftwareUpdate", preferenceKey}, 10);
    if (r.timedOut) return Pref::unreadable;
    if (r.exit != 0) return r.exit == 1 && contains(r.err, "does not exist") ? Pref::notSet : Pref::unreadable;
    const std::string v = lower(trim(r.out));
    return (v == "0" || v == "false" || v == "no") ? Pref::off : Pref::on;
}

bool fileVaultOn() {
    const std::string o = out("/usr/bin/fdesetup", {"status"}, 30);
    return contains(o, "FileVault is On") || contains(o, "Encryption in progress") || contains(o, "will be enabled");
}

std::vector<Item> check(const Exceptions& ex) {
    std::vector<Item> items;
    auto judge = [](bool on) { return on ? Reading::on : Reading::notOn; };
    const State off{Kind::off, ""};

    const std::string fw = lower(out(kFirewallTool, {"--getglobalstate"}, 15));
    items.push_back(make("firewall", "firewall", "Firewall",
                         judge(contains(fw, "enabled") || contains(fw, "state = 1") || contains(fw, "state = 2")), off,
                         "The firewall is off", ex));
    const std::string stealth = lower(out(kFirewallTool, {"--getstealthmode"}, 15));
    items.push_back(make("stealth", "firewall_inbound", "Firewall stealth mode",
                         judge(contains(stealth, "enabled") || contains(stealth, " is on")), off,
                         "Stealth mode is off (the Mac answers probes from the network)", ex));
    const std::string gk = lower(out("/usr/sbin/spctl", {"--status"}, 15));
    items.push_back(make("gatekeeper", "smartscreen", "Gatekeeper", judge(contains(gk, "assessments enabled")), off,
                         "Gatekeeper is off (any app can run, even unsigned)", ex));
    for (const auto& u : kUpdateKeys) {
        const Pref p = updatePref(u.pref);
        const Reading r = p == Pref::unreadable ? Reading::unknown : p == Pref::off ? Reading::notOn : Reading::on;
        items.push_back(make(u.id, "auto_updates", u.label, r, off, "Switched off", ex));
    }
    items.push_back(make("filevault", "bitlocker", "FileVault disk encryption", judge(fileVaultOn()), off,
                         "The disk is not encrypted", ex));

    const auto sip = Shell::run("/usr/bin/csrutil", {"status"}, 15);
    const std::string sipOut = lower(trim(sip.out));
    // No output says nothing about the setting: not known, never on.
    const Reading sipReading =
        sip.timedOut || sipOut.empty() ? Reading::unknown : judge(contains(sipOut, "status: enabled"));
    items.push_back(make("sip", "uac", "System Integrity Protection", sipReading, {Kind::problem, kSipAdvice},
                         "System Integrity Protection is off", ex));

    bool xprotect = false;
    for (const char* p : {"/Library/Apple/System/Library/CoreServices/XProtect.bundle",
                          "/Library/Apple/System/Library/CoreServices/XProtect.app",
                          "/System/Library/CoreServices/XProtect.bundle"})
        xprotect = xprotect || Shell::exists(platform::path(p));
    items.push_back(make("xprotect", "signatures", "XProtect (Apple’s built-in malware protection)", judge(xprotect),
                         {Kind::problem, kXProtectAdvice}, "XProtect is missing", ex));
    return items;
}

std::string turnOnScript(const std::set<std::string>& ids) {
    std::vector<std::string> lines{"#!/bin/sh"};
    if (ids.count("firewall")) lines.push_back(std::string(kFirewallTool) + " --setglobalstate on");
    if (ids.count("stealth")) lines.push_back(std::string(kFirewallTool) + " --setstealthmode on");
    if (ids.count("gatekeeper")) lines.push_back("/usr/sbin/spctl --global-enable 2>/dev/null || /usr/sbin/spctl --master-enable");
    for (const auto& u : kUpdateKeys)
        if (ids.count(u.id))
            lines.push_back(std::string("/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate ") +
                            u.pref + " -bool true");
    return join(lines, "\n");
}

std::string turnOn(const std::vector<Item>& items) {
    std::set<std::string> ids;
    for (const auto& i : items)
        if (i.isOff() && i.id != "filevault") ids.insert(i.id);
    if (ids.empty()) return "";
    const auto r = MacAdmin::run(turnOnScript(ids), 120);
    if (r.exit == 0 && !r.timedOut) return "";
    if (contains(r.err, "-128")) return "cancelled";
    const std::string err = firstChars(trim(r.err), 160);
    return err.empty() ? "The settings could not be changed." : "The settings could not be changed: " + err;
}

std::string fileVaultPlist(const std::string& user, const std::string& password) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>Username</key><string>" +
           platform::xmlEscape(user) + "</string><key>Password</key><string>" + platform::xmlEscape(password) +
           "</string></dict></plist>";
}

std::string fileVaultScript(const MacAdmin::Handover& credentials) {
    return MacAdmin::withRootFolder(MacAdmin::takeCopyLine("QVPLIST", Shell::quote(credentials.file), credentials) +
                                    "/usr/bin/fdesetup enable -inputplist -outputplist < \"$QVPLIST\"\n");
}

std::string recoveryKeyFrom(const std::string& output) {
    std::string key;
    if (size_t at = output.find("<?xml"); at != std::string::npos) {
        const std::string xml = output.substr(at);
        plist_t root = nullptr;
        plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
        if (root) {
            key = platform::plistDictString(root, "RecoveryKey").value_or("");
            plist_free(root);
        }
    }
    if (key.empty()) key = Regex::first("[A-Z0-9]{4}(-[A-Z0-9]{4}){5}", output, 0).value_or("");
    return key;
}

FileVaultResult enableFileVault(const std::string& user, const std::string& password) {
    // The password waits in a file only this user can read; root feeds fdesetup from its own
    // checked copy of it and leaves this file, with its folder, to go with `folder`.
    platform::PrivateFolder folder("qv-fv-");
    const auto credentials = MacAdmin::handOver(folder, "credentials", fileVaultPlist(user, password));
    if (!credentials) return {false, "", "FileVault could not be prepared."};

    // fdesetup's property list comes back with its line feeds.
    const auto r = MacAdmin::run(fileVaultScript(*credentials), 300, {}, true);
    folder.remove();
    if (r.exit != 0 || r.timedOut) {
        if (contains(r.err, "-128")) return {false, "", "cancelled"};
        const std::string l = lower(r.err);
        if (contains(l, "authentication") || contains(l, "password"))
            return {false, "", "macOS didn’t accept that password for FileVault, so it was left off."};
        return {false, "",
                "FileVault could not be turned on: " + firstChars(trim(r.err), 200) +
                    " (On Apple silicon the account needs a Secure Token — call Quorvell if this keeps happening.)"};
    }
    return {true, recoveryKeyFrom(r.out), "FileVault is on."};
}

bool escrow(const std::string& recoveryKey, const std::optional<std::string>& key) {
    if (!key || key->empty() || recoveryKey.empty()) return false;
    const JsonDict body = {{"kind", "filevault"}, {"key", recoveryKey}, {"volume", "/"}, {"key_id", "personal"}};
    for (double wait : {2.0, 5.0, 8.0}) {
        const Api::Reply r = Api::postSync("/qvrmm/agent/recovery-key", body, *key, 20);
        if (r.status == 200 && r.json && Json::asBool(*r.json, "ok")) return true;
        pause(wait);
    }
    return false;
}

} // namespace MacSecureFix
