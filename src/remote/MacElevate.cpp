#include "remote/MacElevate.h"

#include "main/Api.h"
#include "main/Json.h"
#include "main/Kind.h"
#include "main/MacAdmin.h"
#include "main/RemoteLog.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WindowList.h"

namespace {

constexpr double kTurnEvery = 2;
constexpr size_t kMaxOut = 4000;

} // namespace

MacElevate& MacElevate::shared() {
    static std::shared_ptr<MacElevate> instance = make();  // lives for the process
    return *instance;
}

std::shared_ptr<MacElevate> MacElevate::make() { return std::shared_ptr<MacElevate>(new MacElevate()); }

bool MacElevate::isAdminPromptOnScreen() {
    auto windows = platform::windowList().onScreenWindows();
    if (!windows) return false;
    for (const auto& w : *windows) {
        // SecurityAgent draws the system's administrator prompts.
        if (w.ownerName != "SecurityAgent") continue;
        if (!w.bounds) return true;
        const auto& b = *w.bounds;
        if (b.height && *b.height >= 80 && b.width && *b.width >= 120) return true;
    }
    return false;
}

std::string MacElevate::derLen(size_t length) {
    if (length < 128) return std::string(1, static_cast<char>(length));
    std::string bytes;
    for (size_t v = length; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    return std::string(1, static_cast<char>(0x80 + bytes.size())) + bytes;
}

std::string MacElevate::spkiFromPkcs1(const std::string& pkcs1) {
    static const unsigned char algorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                              0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    std::string bitString = "\x03" + derLen(pkcs1.size() + 1) + std::string(1, '\0') + pkcs1;
    std::string body = std::string(reinterpret_cast<const char*>(algorithm), sizeof algorithm) + bitString;
    return "\x30" + derLen(body.size()) + body;
}

std::optional<MacElevate::Advert> MacElevate::advertise(const std::string& session) {
    std::lock_guard g(lock_);
    if (session != sessionId_) {
        // A new session never sees the previous one's key, credential or actions.
        sessionId_ = session;
        priv_.reset();
        keyId_.clear();
        pubSpkiB64_.clear();
        platform::crypto::wipe(credUser_);
        platform::crypto::wipe(credPass_);
        lastActionKey_.clear();
    }
    if (!priv_) {
        auto key = platform::crypto::rsaGenerate(2048);
        if (!key) return std::nullopt;
        std::string pkcs1 = key->publicPkcs1();
        if (pkcs1.empty()) return std::nullopt;
        std::string spki = spkiFromPkcs1(pkcs1);
        priv_ = key;
        pubSpkiB64_ = platform::crypto::base64Encode(spki);
        keyId_ = platform::crypto::hex(platform::crypto::sha256(spki).substr(0, 8));
    }
    return Advert{keyId_, pubSpkiB64_};
}

std::optional<MacElevate::Credential> MacElevate::receive(const std::string& credsB64, const std::string& session) {
    std::shared_ptr<platform::crypto::RsaPrivateKey> key;
    {
        std::lock_guard g(lock_);
        if (session != sessionId_) return std::nullopt;
        key = priv_;
    }
    if (!key) return std::nullopt;
    auto cipher = platform::crypto::base64Decode(credsB64);
    if (!cipher) return std::nullopt;
    auto plain = key->decryptOaepSha256(*cipher);
    if (!plain) return std::nullopt;
    auto json = Json::parseObject(*plain);
    platform::crypto::wipe(*plain);
    if (!json) return std::nullopt;
    auto text = [&](const char* k) {
        return json->contains(k) && (*json)[k].is_string() ? (*json)[k].get<std::string>() : std::string();
    };
    Credential c{text("user"), text("domain"), text("pass")};
    (*json)["pass"] = "";
    if (c.user.empty() || c.pass.empty()) {
        platform::crypto::wipe(c.pass);
        return std::nullopt;
    }
    std::string account = c.user;
    if (!c.domain.empty() && c.domain != "." && c.user.find('\\') == std::string::npos)
        account = c.domain + "\\" + c.user;
    std::lock_guard g(lock_);
    if (session != sessionId_) return std::nullopt;  // the session moved on meanwhile
    platform::crypto::wipe(credUser_);
    platform::crypto::wipe(credPass_);
    credUser_ = account;
    credPass_ = c.pass;
    return c;
}

std::optional<std::pair<std::string, std::string>> MacElevate::heldCredential(const std::string& session) {
    std::lock_guard g(lock_);
    if (session != sessionId_ || credUser_.empty() || credPass_.empty()) return std::nullopt;
    return std::make_pair(credUser_, credPass_);
}

std::string MacElevate::appleScript(const MacAdmin::Handover& action) {
    return MacAdmin::takeAndRunAppleScript(action, "/bin/zsh -f \"$QVCOPY\"\n", "QVEL_SCRIPT", "QVEL_USER",
                                           "QVEL_PASS");
}

std::optional<Shell::Result> MacElevate::runHeld(const std::string& session, const std::string& body, double timeout) {
    auto cred = heldCredential(session);
    if (!cred) return std::nullopt;
    // The account and the password reach osascript only through its environment. The script may
    // hold secrets and a command line is readable by every local user, so the body waits in a 0600
    // file in this user's private folder; root runs its own copy of it, and only when the copy is
    // what was written here, since this user can change that file.
    platform::PrivateFolder folder("qvel-");
    const auto handover = MacAdmin::handOver(folder, "action.sh", body);
    if (!handover) {
        platform::crypto::wipe(cred->second);
        return Shell::Result{-1, "", "Could not write the action to a private folder.", false};
    }
    std::map<std::string, std::string> env{
        {"QVEL_USER", cred->first}, {"QVEL_PASS", cred->second}, {"QVEL_SCRIPT", handover->file}};
    platform::crypto::wipe(cred->second);
    auto result = MacAdmin::runAppleScript(appleScript(*handover), env, timeout);
    platform::crypto::wipe(env["QVEL_PASS"]);
    folder.remove();
    return result;
}

int64_t MacElevate::generation() const {
    std::lock_guard g(lock_);
    return pollGen_;
}

void MacElevate::startPoll(const std::string& session, const std::string& key) {
    std::shared_ptr<platform::Queue> q;
    int64_t gen;
    {
        std::lock_guard g(lock_);
        gen = ++pollGen_;
        if (!pollQueue_) pollQueue_ = platform::dispatch().serialQueue("qv.elevate.poll");
        q = pollQueue_;
    }
    std::weak_ptr<MacElevate> weak = weak_from_this();
    q->async([weak, session, key, gen] {
        if (auto self = weak.lock()) self->turn(session, key, gen);
    });
}

void MacElevate::stopPoll() {
    std::lock_guard g(lock_);
    ++pollGen_;
    // The credential is for the session's length only.
    platform::crypto::wipe(credUser_);
    platform::crypto::wipe(credPass_);
}

void MacElevate::turn(std::string session, std::string key, int64_t gen) {
    if (generation() != gen) return;
    if (auto ad = advertise(session)) {
        JsonDict body{{"rtc", 0},
                      {"elevate_pending", isAdminPromptOnScreen()},
                      {"elevate_key", {{"id", ad->id}, {"pubkey", ad->pubkey}}}};
        auto reply = Api::postSync("/qvrmm/agent/remote", body, key, 20);
        if (reply.status == 200 && reply.json && Json::asBool(*reply.json, "ok")) {
            const JsonDict& r = *reply.json;
            if (r.contains("elevate_creds") && r["elevate_creds"].is_string() &&
                !r["elevate_creds"].get<std::string>().empty()) {
                if (auto c = receive(r["elevate_creds"].get<std::string>(), session)) {
                    RemoteLog::write("elevate: received + decrypted admin credential for " + c->user);
                    platform::crypto::wipe(c->pass);
                } else {
                    RemoteLog::write(
                        "elevate: could not decrypt admin credential (key rotated? the app re-fetches + retries)");
                }
            }
            auto action = Json::obj(r, "elevate_action");
            if (action && Json::str(*action, "kind") == "shell" && !Json::str(*action, "body").empty()) {
                const std::string script = Json::str(*action, "body");
                if (!Kind::isCustomer && Json::asBool(*action, "install")) {
                    RemoteLog::write("elevate: refused an install-flagged action on a managed agent (client guard)");
                } else {
                    std::string runId = Json::idStr(*action, "run_id");
                    std::string actionKey = runId.empty() ? "body:" + script : "run:" + runId;
                    bool run = false;
                    {
                        std::lock_guard g(lock_);
                        // Without a credential it waits, unremembered, for one to arrive.
                        if (actionKey != lastActionKey_ && session == sessionId_ && !credUser_.empty() &&
                            !credPass_.empty()) {
                            lastActionKey_ = actionKey;
                            run = true;
                        }
                    }
                    if (run) {
                        std::string label = Json::str(*action, "label");
                        if (label.empty()) label = "privileged action";
                        RemoteLog::write("elevate: running '" + label + "' as the supplied admin");
                        auto result = runHeld(session, script, 300);
                        bool ok = result && result->exit == 0;
                        int64_t exit = result ? result->exit : -1;
                        RemoteLog::write("elevate: '" + label + "' exit " + std::to_string(exit) + " → " +
                                         (ok ? "ok" : "failed"));
                        std::string out = result ? (result->out.empty() ? result->err : result->out) : "";
                        JsonDict res{{"ok", ok}, {"exit", exit}, {"label", label},
                                     {"out", platform::graphemePrefix(out, kMaxOut)}};
                        if (action->contains("run_id")) res["run_id"] = (*action)["run_id"];
                        Api::postSync("/qvrmm/agent/remote", JsonDict{{"rtc", 0}, {"elevate_result", res}}, key, 20);
                    }
                }
            }
        }
    }
    std::shared_ptr<platform::Queue> q;
    {
        std::lock_guard g(lock_);
        if (pollGen_ != gen) return;
        q = pollQueue_;
    }
    std::weak_ptr<MacElevate> weak = weak_from_this();
    q->after(kTurnEvery, [weak, session, key, gen] {
        if (auto self = weak.lock()) self->turn(session, key, gen);
    });
}
