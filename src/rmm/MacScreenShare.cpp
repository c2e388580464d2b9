// Screen Sharing switch: kickstart and launchd as root behind the administrator prompt, the VNC
// password kept in the keychain and handed to the RMM service.
#include "rmm/MacScreenShare.h"

#include "main/Api.h"
#include "main/Keychain.h"
#include "main/RemoteLog.h"
#include "main/Shell.h"
#include "platform/Crypto.h"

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

std::string MacScreenShare::switchOnScript(const std::string& password) {
    std::string pw;
    for (char c : password)
        if (c != '\'') pw += c;
    return std::string("'") + kickstart +
           "' -activate -configure -access -on -clientopts -setvnclegacy -vnclegacy yes -setvncpw -vncpw '" + pw +
           "' -restart -agent -privs -all >/dev/null 2>&1\n"
           "/bin/launchctl enable system/com.apple.screensharing >/dev/null 2>&1 || true\n"
           "/bin/launchctl bootstrap system /System/Library/LaunchDaemons/com.apple.screensharing.plist >/dev/null "
           "2>&1 || true\n"
           "exit 0";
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
    // The script (with the password) reaches the root shell only through the environment.
    const Shell::Result r =
        Shell::run("/usr/bin/osascript",
                   {"-e", "do shell script (system attribute \"QVSS_SCRIPT\") with administrator privileges"}, 60,
                   std::nullopt, std::map<std::string, std::string>{{"QVSS_SCRIPT", script}, {"TERM", "dumb"}});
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
    if (!runRoot(switchOnScript(password))) {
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
