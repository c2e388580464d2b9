// Screen Sharing switch: kickstart and launchd as root behind the administrator prompt, the VNC
// password kept in the keychain and handed to the RMM service.
#include "rmm/MacScreenShare.h"

#include "main/Api.h"
#include "main/Keychain.h"
#include "main/RemoteLog.h"
#include "main/Shell.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"

MacScreenShare::MacScreenShare() : queue_(platform::dispatch().serialQueue("qv.screenshare")) {}

std::shared_ptr<MacScreenShare> MacScreenShare::make() {
    return std::shared_ptr<MacScreenShare>(new MacScreenShare());
}

MacScreenShare& MacScreenShare::shared() {
    static const std::shared_ptr<MacScreenShare> instance = make();
    return *instance;
}

std::string MacScreenShare::generatePassword() {
    // No I, O, l, o, 0 or 1, and nothing the shell treats specially.
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
    constexpr unsigned size = sizeof(alphabet) - 1;  // 56
    constexpr unsigned limit = 256 - 256 % size;      // rejection keeps the draw uniform
    std::string out;
    while (out.size() < 8) {
        for (unsigned char b : platform::crypto::randomBytes(16)) {
            if (b >= limit) continue;
            out += alphabet[b % size];
            if (out.size() == 8) break;
        }
    }
    return out;
}

std::string MacScreenShare::vncSettings(const std::string& password) {
    static constexpr unsigned char key[16] = {0x17, 0x34, 0x51, 0x6E, 0x8B, 0xA8, 0xC5, 0xE2,
                                              0xFF, 0x1C, 0x39, 0x56, 0x73, 0x90, 0xAD, 0xCA};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        const unsigned char p = i < 8 && i < password.size() ? static_cast<unsigned char>(password[i]) : 0;
        const unsigned char c = key[i] ^ p;
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out + "\n";
}

std::string MacScreenShare::switchOnScript(const PasswordFile& passwordFile) {
    const MacAdmin::Handover& h = passwordFile.handover;
    // Screen Sharing is on only when the password file holds the password, root's alone: the
    // steps after it may fail without a word, these may not.
    return MacAdmin::withRootFolder(
        "umask 077\n" + MacAdmin::takeCopyLine("QVVNC", Shell::quote(h.file), h) +
        "/bin/cat \"$QVVNC\" > " + vncSettingsPath + " || exit 1\n"
        "/usr/sbin/chown root:wheel " + vncSettingsPath + " || exit 1\n"
        "/bin/chmod 600 " + vncSettingsPath + " || exit 1\n"
        "'" + kickstart +
        "' -activate -configure -access -on -clientopts -setvnclegacy -vnclegacy yes -restart -agent -privs -all "
        ">/dev/null 2>&1\n"
        "/bin/launchctl enable system/com.apple.screensharing >/dev/null 2>&1 || true\n"
        "/bin/launchctl bootstrap system /System/Library/LaunchDaemons/com.apple.screensharing.plist >/dev/null "
        "2>&1 || true\n"
        "exit 0");
}

std::string MacScreenShare::switchOffScript() {
    return std::string(
               "/bin/launchctl bootout system /System/Library/LaunchDaemons/com.apple.screensharing.plist >/dev/null "
               "2>&1 || true\n"
               "/bin/launchctl disable system/com.apple.screensharing >/dev/null 2>&1 || true\n"
               "'") +
           kickstart + "' -deactivate -configure -access -off >/dev/null 2>&1 || true\nexit 0";
}

bool MacScreenShare::runRoot(const std::string& script) {
    const Shell::Result r = MacAdmin::run(script, 60);
    return r.exit == 0 && !r.timedOut;
}

void MacScreenShare::apply(bool enabled, const std::string& key) {
    const bool on = Keychain::get(stateAccount).value_or("off") == "on";
    std::weak_ptr<MacScreenShare> weak = weak_from_this();
    if (enabled) {
        if (on || attempted_.load()) return;
        attempted_ = true;
        queue_->async([weak, key] {
            if (auto self = weak.lock()) self->switchOn(key);
        });
    } else {
        if (!on) return;
        queue_->async([weak] {
            if (auto self = weak.lock()) self->switchOff();
        });
    }
}

void MacScreenShare::switchOn(const std::string& key) {
    std::string password = Keychain::get(pwAccount).value_or("");
    if (password.empty()) {
        password = generatePassword();
        Keychain::set(pwAccount, password);
    }
    // A command line is readable by every local user while it runs, so the password travels
    // through a file only this user (and root) can read.
    platform::PrivateFolder folder("qvss-");
    auto handover = MacAdmin::handOver(folder, "vnc", vncSettings(password));
    if (!handover) {
        RemoteLog::write("Screen Sharing was not switched on: no private place for the password.");
        return;
    }
    const bool switched = runRoot(switchOnScript(PasswordFile(std::move(*handover))));
    folder.remove();
    if (!switched) {
        // The service has no endpoint for this; it is noted here and tried again at the next start.
        RemoteLog::write("Screen Sharing was not switched on (prompt declined or a step failed); "
                         "no new attempt until the app starts again.");
        return;
    }
    Keychain::set(stateAccount, std::string("on"));
    (void)Api::postSync("/qvrmm/agent/vnc-cred", JsonDict{{"password", password}}, key, 20);
}

void MacScreenShare::switchOff() {
    if (runRoot(switchOffScript())) Keychain::set(stateAccount, std::string("off"));
}
