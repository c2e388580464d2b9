#pragma once
// The lock against quitting or signing out of the tray without a password or a one-time code
// set by the provider. The policy is refreshed every 300 s and before each prompt and cached
// in the keychain; approved and refused attempts are reported as events, queued in the user
// defaults while they cannot be delivered.
//
// Threads: every field lives on the main thread. Server calls and every password check
// (PBKDF2 of up to 2,000,000 rounds per verifier string) run on the global queue and hop back,
// so the main queue never waits for them.
#include "main/Json.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class MacTrayLock : public std::enable_shared_from_this<MacTrayLock> {
public:
    using KeyProvider = std::function<std::optional<std::string>()>;

    static constexpr const char* cacheAccount = "qv-tray-lock";
    static constexpr const char* runningKey = "qv_tl_running";
    static constexpr const char* lockedKey = "qv_tl_locked_run";
    static constexpr const char* pendingKey = "qv_tl_pending_events";
    static constexpr const char* spentKey = "qv_tl_spent";
    static constexpr double refreshEvery = 300;
    static constexpr const char* defaultMessage = "Ask your IT administrator (Quorvell) for the password";

    // The process's lock, created on first use.
    static MacTrayLock& shared();
    // A separate lock (tests); reads the cached policy like the shared one.
    static std::shared_ptr<MacTrayLock> make();

    void start(KeyProvider key);
    bool locked() const;
    platform::TerminateReply shouldTerminate();
    void requestQuit();
    // `then` runs on the main thread once the sign-out is allowed; never on a cancel or refusal.
    void requestSignOut(std::function<void()> then);
    void markCleanExit();
    void allowTermination();
    void reset();

    // "pbkdf2-sha256$<rounds>$<salt>$<key>" with 1,000 to 2,000,000 rounds and a 32-byte key.
    static bool pbkdf2Verify(const std::string& password, const std::string& stored);

    // Test seams.
    JsonDict policy() const { return state_; }
    bool asking() const { return asking_; }

private:
    MacTrayLock();
    struct Verdict {
        std::string how;       // "password", "one-time code", "checked by the server"; "" refused
        std::string codeHash;  // the one-time code's verifier string
        bool rateLimited = false;
    };

    std::string key() const;
    void refresh();
    void store(const JsonDict& reply);
    void flushPending();
    void authorise(const std::string& action, std::function<void()> then);
    void ask(const std::string& action, int attempt, std::function<void()> proceed);
    void decided(const std::string& action, int attempt, std::function<void()> proceed, const Verdict& v);
    void allowed(const std::string& action, const std::string& how, const std::string& codeHash,
                 std::function<void()> proceed);
    void send(const std::string& event, const std::string& detail);
    static void persist(const JsonDict& event);
    std::function<void()> quitContinuation();
    std::string message() const;

    KeyProvider keyProvider_ = [] { return std::optional<std::string>(); };
    std::shared_ptr<platform::Timer> timer_;
    JsonDict state_ = JsonDict::object();
    bool approved_ = false;
    bool poweringOff_ = false;
    bool asking_ = false;
    bool started_ = false;
};
