#include "policies/MacTrayLock.h"

#include "main/Api.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "platform/Crypto.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr size_t kKeep = 20;

bool flag(const char* key) {
    auto v = platform::defaults().get(key);
    return v && v->is_boolean() && v->get<bool>();
}

void setFlag(const char* key, bool value) { platform::defaults().set(key, value); }

std::vector<std::string> spentList() {
    std::vector<std::string> out;
    auto v = platform::defaults().get(MacTrayLock::spentKey);
    if (v && v->is_array())
        for (const auto& e : *v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// `codes` of the policy without the codes already spent on this Mac, in order.
void dropSpent(JsonDict& policy) {
    auto it = policy.find("codes");
    if (it == policy.end() || !it->is_array()) return;
    const auto spent = spentList();
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& c : *it)
        if (!c.is_string() || std::find(spent.begin(), spent.end(), c.get<std::string>()) == spent.end())
            kept.push_back(c);
    *it = kept;
}

JsonDict event(const std::string& name, const std::string& detail, const std::string& codeHash) {
    return JsonDict{{"event", name}, {"detail", detail}, {"code_hash", codeHash}};
}

// Strict unsigned decimal (an optional leading "+"), within 32 bits.
std::optional<uint64_t> readIterations(const std::string& text) {
    size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    uint64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
        if (n > 0xffffffffull) return std::nullopt;
    }
    return n;
}

} // namespace

MacTrayLock::MacTrayLock() {
    if (auto cached = Keychain::get(cacheAccount))
        if (auto obj = Json::parseObject(*cached)) {
            state_ = *obj;
            dropSpent(state_);
        }
}

MacTrayLock& MacTrayLock::shared() {
    static std::shared_ptr<MacTrayLock>* instance = new std::shared_ptr<MacTrayLock>(make());
    return **instance;
}

std::shared_ptr<MacTrayLock> MacTrayLock::make() { return std::shared_ptr<MacTrayLock>(new MacTrayLock()); }

std::string MacTrayLock::key() const {
    auto k = keyProvider_ ? keyProvider_() : std::nullopt;
    return k ? *k : "";
}

bool MacTrayLock::locked() const { return Json::asBool(state_, "locked"); }

std::string MacTrayLock::message() const {
    std::string m = Json::str(state_, "message");
    return m.empty() ? defaultMessage : m;
}

void MacTrayLock::start(KeyProvider key) {
    keyProvider_ = std::move(key);
    if (started_) {
        refresh();
        return;
    }
    started_ = true;
    if (flag(runningKey) && flag(lockedKey))
        persist(event("restarted_after_kill",
                      "The previous run of " + std::string(Kind::appName) + " " + std::string(Kind::version) +
                          " ended without an approved quit (killed, force-quit or crashed).",
                      ""));
    setFlag(runningKey, true);
    setFlag(lockedKey, locked());
    platform::defaults().synchronize();

    std::weak_ptr<MacTrayLock> weak = weak_from_this();
    platform::ui().observeWillPowerOff([weak] {
        if (auto self = weak.lock()) self->poweringOff_ = true;
    });
    refresh();
    timer_ = platform::dispatch().timer(platform::dispatch().main(), refreshEvery, refreshEvery, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void MacTrayLock::refresh() {
    const std::string k = key();
    if (k.empty()) return;
    std::weak_ptr<MacTrayLock> weak = weak_from_this();
    Api::post("/qvrmm/agent/tray-lock", JsonDict::object(), k, 15, [weak](int status, std::optional<JsonDict> reply) {
        auto self = weak.lock();
        if (!self) return;
        if (status == 200 && reply && Json::asBool(*reply, "ok")) self->store(*reply);
        self->flushPending();
    });
}

void MacTrayLock::store(const JsonDict& reply) {
    JsonDict p{{"locked", Json::asBool(reply, "locked")},
               {"version", Json::asInt(reply, "version")},
               {"hash", Json::str(reply, "hash")},
               {"codes", Json::strArr(reply, "codes")},
               {"message", Json::str(reply, "message")}};
    dropSpent(p);
    state_ = p;
    Keychain::set(cacheAccount, Json::dump(state_));
    setFlag(lockedKey, locked());
}

void MacTrayLock::flushPending() {
    const std::string k = key();
    if (k.empty()) return;
    auto stored = platform::defaults().get(pendingKey);
    if (!stored || !stored->is_array() || stored->empty()) return;
    if (!std::all_of(stored->begin(), stored->end(), [](const nlohmann::json& e) { return e.is_object(); })) return;
    platform::defaults().remove(pendingKey);
    for (const auto& e : *stored) {
        JsonDict ev = e;
        Api::post("/qvrmm/agent/tray-lock-event", ev, k, 20, [ev](int status, std::optional<JsonDict>) {
            if (status != 200 && status != 400) persist(ev);
        });
    }
}

void MacTrayLock::persist(const JsonDict& ev) {
    nlohmann::json list = nlohmann::json::array();
    auto stored = platform::defaults().get(pendingKey);
    if (stored && stored->is_array() &&
        std::all_of(stored->begin(), stored->end(), [](const nlohmann::json& e) { return e.is_object(); }))
        list = *stored;
    list.push_back(ev);
    while (list.size() > kKeep) list.erase(list.begin());
    platform::defaults().set(pendingKey, list);
    platform::defaults().synchronize();
}

std::function<void()> MacTrayLock::quitContinuation() {
    std::weak_ptr<MacTrayLock> weak = weak_from_this();
    return [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->approved_ = true;
        setFlag(runningKey, false);
        platform::defaults().synchronize();
        platform::ui().terminate();
    };
}

platform::TerminateReply MacTrayLock::shouldTerminate() {
    if (approved_ || poweringOff_) {
        approved_ = true;
        return platform::TerminateReply::Now;
    }
    static const char* systemReasons[] = {"logo", "rlgo", "rest", "rrst", "shut", "rsdn"};
    const std::string reason = platform::ui().quitReason();
    if (std::any_of(std::begin(systemReasons), std::end(systemReasons), [&](const char* r) { return reason == r; })) {
        approved_ = true;
        return platform::TerminateReply::Now;
    }
    if (!locked()) return platform::TerminateReply::Now;
    std::weak_ptr<MacTrayLock> weak = weak_from_this();
    platform::dispatch().main().async([weak] {
        if (auto self = weak.lock()) self->authorise("quit", self->quitContinuation());
    });
    return platform::TerminateReply::Cancel;
}

void MacTrayLock::requestQuit() { authorise("quit", quitContinuation()); }

void MacTrayLock::requestSignOut(std::function<void()> then) { authorise("sign-out", std::move(then)); }

void MacTrayLock::markCleanExit() {
    setFlag(runningKey, false);
    platform::defaults().synchronize();
}

void MacTrayLock::allowTermination() {
    approved_ = true;
    markCleanExit();
}

void MacTrayLock::reset() {
    state_ = JsonDict::object();
    Keychain::set(cacheAccount, std::nullopt);
    setFlag(lockedKey, false);
}

void MacTrayLock::authorise(const std::string& action, std::function<void()> then) {
    if (asking_) return;
    asking_ = true;
    std::weak_ptr<MacTrayLock> weak = weak_from_this();
    const std::string k = key();
    platform::dispatch().global().async([weak, k, action, then] {
        std::optional<JsonDict> reply;
        if (!k.empty()) {
            Api::Reply r = Api::postSync("/qvrmm/agent/tray-lock", JsonDict::object(), k, 5);
            if (r.status == 200 && r.json && Json::asBool(*r.json, "ok")) reply = r.json;
        }
        platform::dispatch().main().async([weak, reply, action, then] {
            auto self = weak.lock();
            if (!self) return;
            if (reply) self->store(*reply);
            if (self->locked()) {
                self->ask(action, 1, then);
            } else {
                self->asking_ = false;
                if (then) then();
            }
        });
    });
}

void MacTrayLock::ask(const std::string& action, int attempt, std::function<void()> proceed) {
    const bool quit = action == "quit";
    const std::string app(Kind::appName);
    const std::string hash = Json::str(state_, "hash");

    platform::Alert a;
    a.message = quit ? "Quit " + app + "?" : "Sign out of " + app + "?";
    a.informative = std::string(attempt >= 2 ? "That password was not right. " : "") + app +
                    " is protected by your IT administrator. Enter the password to " +
                    (quit ? "quit " + app : "sign " + app + " out") + "." +
                    (hash.empty() ? " Only a one-time unlock code from Quorvell opens it." : "") + "\n\n" +
                    message() + ".";
    a.style = platform::AlertStyle::Warning;
    platform::AlertField field;
    field.kind = platform::AlertField::Kind::Secure;
    field.placeholder = "Password or one-time code";
    field.width = 260;
    field.height = 24;
    field.focused = true;
    a.fields.push_back(field);
    a.buttons = {"OK", "Cancel"};
    a.activation = platform::AlertActivation::RegularPolicy;
    const platform::AlertAnswer answer = platform::runAlert(a);
    const std::string entry =
        answer.button == platform::alertFirstButton && !answer.values.empty() ? answer.values[0] : "";

    if (entry.empty()) {
        asking_ = false;
        send("quit_refused", action + ": cancelled at the password prompt");
        return;
    }

    // Every check of the entry runs off the main thread: each verifier string may take up to
    // 2,000,000 rounds, and the list of codes has no bound.
    const std::vector<std::string> codes = Json::strArr(state_, "codes");
    const std::string k = key();
    std::weak_ptr<MacTrayLock> weak = weak_from_this();
    platform::dispatch().global().async([weak, entry, hash, codes, k, action, attempt, proceed] {
        Verdict v;
        if (!hash.empty() && pbkdf2Verify(entry, hash)) {
            v.how = "password";
        } else {
            std::string digits;
            for (char c : entry)
                if (!std::isspace(static_cast<unsigned char>(c)) && c != '-') digits += c;
            const bool sixDigits = digits.size() == 6 && std::all_of(digits.begin(), digits.end(), [](char c) {
                                       return c >= '0' && c <= '9';
                                   });
            if (sixDigits)
                for (const auto& code : codes)
                    if (pbkdf2Verify(digits, code)) {
                        v.how = "one-time code";
                        v.codeHash = code;
                        break;
                    }
            if (v.how.empty() && !k.empty()) {
                Api::Reply r = Api::postSync("/qvrmm/agent/tray-lock-verify", JsonDict{{"password", entry}}, k, 8);
                if (r.status == 200 && r.json && Json::asBool(*r.json, "valid"))
                    v.how = "checked by the server";
                else
                    v.rateLimited = r.status == 429;
            }
        }
        platform::dispatch().main().async([weak, action, attempt, proceed, v] {
            if (auto self = weak.lock()) self->decided(action, attempt, proceed, v);
        });
    });
}

void MacTrayLock::decided(const std::string& action, int attempt, std::function<void()> proceed, const Verdict& v) {
    if (!v.how.empty()) {
        allowed(action, v.how, v.codeHash, std::move(proceed));
        return;
    }
    if (attempt < 3 && !v.rateLimited) {
        ask(action, attempt + 1, std::move(proceed));
        return;
    }
    asking_ = false;
    send("quit_refused", action + ": wrong password " + std::to_string(attempt) + " time(s)" +
                             (v.rateLimited ? ", rate-limited" : ""));
    platform::Alert a;
    a.message = std::string(Kind::appName) + " was not closed";
    a.informative = std::string(v.rateLimited ? "Too many attempts — try again later. " : "The password was not right. ") +
                    message() + ".";
    a.style = platform::AlertStyle::Warning;
    a.buttons = {"OK"};
    a.activation = platform::AlertActivation::RegularPolicy;
    platform::runAlert(a);
}

void MacTrayLock::allowed(const std::string& action, const std::string& how, const std::string& codeHash,
                          std::function<void()> proceed) {
    if (!codeHash.empty()) {
        auto spent = spentList();
        spent.push_back(codeHash);
        while (spent.size() > kKeep) spent.erase(spent.begin());
        platform::defaults().set(spentKey, spent);
        auto it = state_.find("codes");
        if (it != state_.end() && it->is_array()) {
            nlohmann::json kept = nlohmann::json::array();
            for (const auto& c : *it)
                if (!(c.is_string() && c.get<std::string>() == codeHash)) kept.push_back(c);
            *it = kept;
        }
    }
    const JsonDict ev = event("quit_allowed", action + " with " + how, codeHash);
    const std::string k = key();
    std::weak_ptr<MacTrayLock> weak = weak_from_this();
    platform::dispatch().global().async([weak, ev, k, proceed] {
        const bool delivered = !k.empty() && Api::postSync("/qvrmm/agent/tray-lock-event", ev, k, 4).status == 200;
        platform::dispatch().main().async([weak, ev, delivered, proceed] {
            auto self = weak.lock();
            if (!self) return;
            if (!delivered) persist(ev);
            self->asking_ = false;
            if (proceed) proceed();
        });
    });
}

void MacTrayLock::send(const std::string& name, const std::string& detail) {
    const JsonDict ev = event(name, detail, "");
    const std::string k = key();
    if (k.empty()) {
        persist(ev);
        return;
    }
    Api::post("/qvrmm/agent/tray-lock-event", ev, k, 20, [ev](int status, std::optional<JsonDict>) {
        if (status != 200 && status != 400) persist(ev);
    });
}

bool MacTrayLock::pbkdf2Verify(const std::string& password, const std::string& stored) {
    if (password.empty()) return false;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t d = stored.find('$', start);
        fields.push_back(stored.substr(start, d == std::string::npos ? std::string::npos : d - start));
        if (d == std::string::npos) break;
        start = d + 1;
    }
    if (fields.size() != 4 || fields[0] != "pbkdf2-sha256") return false;
    auto n = readIterations(fields[1]);
    if (!n || *n < 1000 || *n > 2000000) return false;
    std::optional<std::string> salt =
        fields[2].empty() ? std::optional<std::string>("") : platform::crypto::base64Decode(fields[2]);
    if (!salt) return false;
    // 16 to 64 bytes: at most two SHA-256 blocks, so with the bound on rounds above a check never
    // costs more than two full derivations (each 32 bytes more is another one).
    auto expected = platform::crypto::base64Decode(fields[3]);
    if (!expected || expected->size() < 16 || expected->size() > 64) return false;
    auto derived = platform::crypto::pbkdf2Sha256(password, *salt, static_cast<unsigned>(*n), expected->size());
    if (!derived || derived->size() != expected->size()) return false;
    unsigned char acc = 0;
    for (size_t i = 0; i < expected->size(); ++i)
        acc |= static_cast<unsigned char>((*derived)[i] ^ (*expected)[i]);
    return acc == 0;
}
