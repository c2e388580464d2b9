#pragma once
// The admin-rights service: as a root daemon it checks in with the admin-rights server,
// removes standing administrators under the server's policy and reports administrator
// prompts; it keeps its state in state.json for the menu-bar application, which reads it.
// Also the set-up of the service (headless as root, or from the menu bar through the
// administrator prompt) and the tray's view of the setup code.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Zelmora {
public:
    static Zelmora& shared();

    inline static constexpr const char* changed = "zm_state_changed";
    inline static constexpr const char* baseDir = "/Library/Application Support/Zelmora";
    inline static constexpr const char* tokenFile = "/Library/Application Support/Zelmora/token";
    inline static constexpr const char* deviceFile = "/Library/Application Support/Zelmora/device";
    inline static constexpr const char* stateFile = "/Library/Application Support/Zelmora/state.json";
    inline static constexpr const char* plistPath = "/Library/LaunchDaemons/com.zelmora.agent.plist";
    inline static constexpr const char* label = "com.zelmora.agent";
    inline static constexpr const char* installMarker = "zm-agent-1";
    // Root's own copy of the executable that launchd runs: a user can replace the app the
    // user installed, but not this one.
    inline static constexpr const char* agentExecutable = "/Library/Application Support/Zelmora/bin/zelmora-agent";

    // The service's state (the fields the state file and the menu show).
    struct Fields {
        bool lastOk = false;
        std::string lastError;
        std::string mode = "learn";
        bool enforce = false;
        int64_t pending = 0;
        bool stripEnabled = false;
        std::vector<std::string> keep;
        int64_t pollSeconds = 60;
    };
    Fields fields() const;

    // ---- the service ----

    // The daemon's loop on the process's main thread; never returns.
    [[noreturn]] void runService();
    // What one pass remembers for the next (the removal time is monotonic seconds).
    struct LoopState {
        std::optional<double> lastRemoval;
        bool previousPrompt = false;
    };
    // One pass of the loop; returns the seconds to sleep before the next.
    double servicePass(LoopState& loop);

    void checkin(const std::string& token);
    void writeState();
    // The menu-bar application's reading of state.json; a missing or broken file changes nothing.
    void loadStateForUi();
    // Re-reads state.json and announces Zelmora::changed on the main queue. No server call.
    void checkinNow();

    std::string deviceKey();
    // The check-in's "name": the computer name, else the host name.
    static std::string computerName();
    std::vector<std::string> adminMembers();
    int standingAdminCount();
    int stripStandingAdmins(const std::vector<std::string>& keep);

    // ---- set-up ----

    // Headless set-up as root: empty on success, else the message printed after "FAIL: ".
    std::string setupHeadless(const std::string& token);
    // The menu bar's installation through the administrator prompt; blocks (off the main
    // thread). Empty on success, else a message for the user.
    std::string installFromTray(const std::string& token);

    static std::string token();
    static void setToken(const std::optional<std::string>& value);
    static bool enrolled();
    static bool serviceInstalled();

    bool createRotatingAdmin(const std::string& user, const std::string& pass);
    void removeRotatingAdmin(const std::string& user);
    bool runAsAdmin(const std::string& user, const std::string& pass, const std::string& body);

    // The launchd property list for an executable path (escaped for XML).
    static std::string launchdPlist(const std::string& executable);
    // The fixed root script of the menu-bar installation (run by MacAdmin::run); the code's file
    // with its digest, size and owner, the property list and the executable's path with its
    // digest and size reach it in its environment.
    static std::string installScript();
    // The AppleScript handed to osascript by runAsAdmin.
    static std::string runAsAdminAppleScript();
    // A setup code may hold printable characters only (no control characters, no line breaks).
    static bool acceptableCode(const std::string& code);

    // Tests: a fresh state.
    void resetForTests();

private:
    Zelmora() = default;
    std::string installDaemon();
    mutable std::mutex lock_;
    Fields f_;
};
