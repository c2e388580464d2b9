#pragma once
// Administrator elevation during a remote-support session. For each session the Mac makes a
// fresh RSA key pair (in memory only) and advertises its public key; the technician's console
// encrypts an administrator's credential to it; the Mac holds the credential in memory for that
// session and runs the server's privileged shell actions as that administrator. Every turn also
// tells the server whether a macOS administrator prompt is on screen.
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Dispatch.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform::crypto {
class RsaPrivateKey;
}

class MacElevate : public std::enable_shared_from_this<MacElevate> {
public:
    static MacElevate& shared();
    static std::shared_ptr<MacElevate> make();  // a separate instance (tests)

    // Runs the elevation loop for a live session (every 2 s) until stopPoll() or the next startPoll().
    void startPoll(const std::string& session, const std::string& key);
    // Ends the loop after its current turn and wipes the held credential.
    void stopPoll();

    struct Advert {
        std::string id, pubkey;
    };
    // The session's public key (a new one for a new session); nothing when none can be made.
    std::optional<Advert> advertise(const std::string& session);
    struct Credential {
        std::string user, domain, pass;
    };
    // Decrypts and holds a credential sent for this session's key; nothing when it is not one.
    std::optional<Credential> receive(const std::string& credsB64, const std::string& session);
    // (account, password) held for the session.
    std::optional<std::pair<std::string, std::string>> heldCredential(const std::string& session);
    // Runs the script as the held administrator; nothing without a held credential.
    std::optional<Shell::Result> runHeld(const std::string& session, const std::string& body, double timeout = 300);
    // The AppleScript (`osascript -e`) of such a run: root's zsh runs root's own copy of the action.
    static std::string appleScript(const MacAdmin::Handover& action);

    // Whether an administrator prompt is on screen: a window of "SecurityAgent" at least
    // 120 × 80 points, or one whose bounds cannot be read. No state, no side effects.
    static bool isAdminPromptOnScreen();

    // The DER length bytes of a length.
    static std::string derLen(size_t length);
    // The SubjectPublicKeyInfo around a PKCS #1 RSAPublicKey.
    static std::string spkiFromPkcs1(const std::string& pkcs1);

private:
    MacElevate() = default;
    void turn(std::string session, std::string key, int64_t gen);
    int64_t generation() const;

    mutable std::mutex lock_;  // guards every field below
    std::shared_ptr<platform::crypto::RsaPrivateKey> priv_;
    std::string keyId_;
    std::string pubSpkiB64_;
    std::string sessionId_;
    std::string credUser_;
    std::string credPass_;
    std::string lastActionKey_;
    std::shared_ptr<platform::Queue> pollQueue_;
    int64_t pollGen_ = 0;
};
