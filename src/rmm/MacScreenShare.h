#pragma once
// Switches macOS Screen Sharing on or off as the RMM service asks, through the administrator
// prompt, and hands the generated VNC password to the service.
#include "main/MacAdmin.h"
#include "platform/Dispatch.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

class MacScreenShare : public std::enable_shared_from_this<MacScreenShare> {
public:
    // The process-wide instance, created on first use.
    static MacScreenShare& shared();
    // Tests make their own (the queue comes from the current dispatch).
    static std::shared_ptr<MacScreenShare> make();

    // Called on the RMM agent's queue with the check-in's wish; returns at once.
    void apply(bool enabled, const std::string& key);

    // Runs a shell script as root behind the administrator prompt (MacAdmin::run, at most 60 s);
    // true on exit status 0.
    static bool runRoot(const std::string& script);

    // A new 8-character VNC password.
    static std::string generatePassword();
    // Where the password waits for the root script. A type of its own, so that the password
    // itself can never be passed where the file's path belongs.
    struct PasswordFile {
        explicit PasswordFile(MacAdmin::Handover h) : handover(std::move(h)) {}
        MacAdmin::Handover handover;
    };
    // The switch-on script. The password never appears in it nor in any argument list: it waits,
    // in the form Screen Sharing stores it (vncSettings), in a 0600 file in a private folder, and
    // the root script puts its own checked copy of it in place (MacAdmin::withRootFolder), leaving
    // the file to the tray.
    static std::string switchOnScript(const PasswordFile& passwordFile);
    // The legacy VNC password as the system keeps it: its first 8 bytes, zero-padded to 16,
    // XOR-ed with the fixed key, as upper-case hex and a line feed.
    static std::string vncSettings(const std::string& password);
    static constexpr const char* vncSettingsPath = "/Library/Preferences/com.apple.VNCSettings.txt";
    static std::string switchOffScript();

    const std::string pwAccount = "qv-vnc-pw";
    const std::string stateAccount = "qv-vnc-state";
    static constexpr const char* kickstart =
        "/System/Library/CoreServices/RemoteManagement/ARDAgent.app/Contents/Resources/kickstart";

    bool attemptedThisLaunch() const { return attempted_.load(); }

private:
    MacScreenShare();
    void switchOn(const std::string& key);
    void switchOff();

    std::atomic<bool> attempted_{false};
    std::shared_ptr<platform::Queue> queue_;
};
