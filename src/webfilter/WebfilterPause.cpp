#include "webfilter/WebfilterPause.h"

#include "main/Api.h"
#include "main/Json.h"
#include "main/Keychain.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"
#include "webfilter/MacDns.h"
#include "webfilter/WebfilterLog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

namespace WebfilterPause {
namespace {

constexpr const char* kUnlock = "/qvrmm/agent/webfilter-unlock";
constexpr const char* kPause = "/qvrmm/agent/webfilter-pause";
constexpr double kTimeout = 15;

std::mutex& agentLock() {
    static auto* m = new std::mutex;
    return *m;
}
Agent& agentSlot() {
    static auto* a = new Agent;
    return *a;
}

int64_t agentPauseUntil() {
    std::function<int64_t()> f;
    {
        std::lock_guard g(agentLock());
        f = agentSlot().pauseUntil;
    }
    return f ? f() : 0;
}

void agentCheckinNow() {
    std::function<void()> f;
    {
        std::lock_guard g(agentLock());
        f = agentSlot().checkinNow;
    }
    if (f) f();
}

int64_t nowSeconds() { return static_cast<int64_t>(std::floor(platform::clock().now())); }

// A whole decimal number with an optional sign; 0 otherwise.
int64_t wholeNumber(const std::string& s) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(b, e, n);
    return b != e && ec == std::errc() && end == e ? n : 0;
}

void note(const std::string& text) { WebfilterLog::append(WebfilterLog::pauseLog, text); }

const std::string kBrandPrompt = "Enter the pause password from DO DUV";

} // namespace

void setAgent(Agent agent) {
    std::lock_guard g(agentLock());
    agentSlot() = std::move(agent);
}

int64_t pausedUntilEpoch() {
    int64_t local = 0;
    if (auto stored = Keychain::get(pausedUntilAccount)) local = wholeNumber(*stored);
    return std::max(local, agentPauseUntil());
}

bool isPaused() { return nowSeconds() < pausedUntilEpoch(); }

int64_t remainingSeconds() {
    const int64_t r = pausedUntilEpoch() - nowSeconds();
    return r > 0 ? r : 0;
}

std::string remainingLabelFor(int64_t r) {
    if (r < 1) return "";
    if (r < 60) return "a few seconds";
    const int64_t s = r + 30;  // to the nearest minute
    const int64_t hours = s / 3600;
    if (s >= 3600 && s / 60 == hours * 60) return std::to_string(hours) + " h";
    if (s >= 3600) return std::to_string(hours) + " h " + std::to_string((s / 60) % 60) + " min";
    return std::to_string(s / 60) + " min";
}

std::string remainingLabel() { return remainingLabelFor(remainingSeconds()); }

std::string pausePrompt(int64_t seconds) {
    std::string p;
    if (seconds == 0)
        p = "Pause until the next check-in";
    else if (seconds == 3600)
        p = "Pause for 1 hour";
    else if (seconds > 3600)
        p = "Pause for " + std::to_string(seconds / 3600) + " hours";
    else
        p = "Pause for " + std::to_string(seconds / 60) + " minutes";
    return p + ". " + kBrandPrompt + " to confirm.";
}

std::string bodyPreview(const std::optional<nlohmann::json>& reply) {
    if (!reply || !reply->is_object()) return "(nil)";
    std::vector<std::string> keys;
    for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    if (keys.size() > 6) keys.resize(6);
    std::string out = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ", ";
        const auto& v = (*reply)[keys[i]];
        // Neither a token nor a password is ever written, whatever the server echoes.
        std::string shown = (keys[i] == "token" || keys[i] == "password") ? "***"
                            : v.is_string()                              ? v.get<std::string>()
                                                                         : Json::dump(v);
        out += keys[i] + "=" + shown;
    }
    return out + "}";
}

void pause(int64_t seconds, std::function<void()> menuRefresh) {
    auto password = platform::askSecret("Pause web filter", pausePrompt(seconds));
    if (!password || password->empty()) {
        note("pause: dialog cancelled or empty password");
        return;
    }
    platform::dispatch().global().async([seconds, password = *password, menuRefresh] {
        note("pause: start seconds=" + std::to_string(seconds));
        auto key = Keychain::key();
        if (!key || key->empty()) {
            note("FAIL: no key in keychain — tray not signed in");
            platform::notifyNow("Sign in first", "Sign in to DA VEV before pausing the web filter.");
            return;
        }
        auto failed = [](const std::optional<JsonDict>& reply) {
            const std::string error = reply ? Json::str(*reply, "error") : "";
            platform::notifyNow("Could not pause the web filter",
                                error.empty() ? "Please try again in a moment. See ~/qv-webfilter-pause.txt." : error);
        };
        note(std::string("POST ") + kUnlock);
        Api::Reply unlock = Api::postSync(kUnlock, JsonDict{{"password", password}}, *key, kTimeout);
        note("unlock HTTP " + std::to_string(unlock.status) + " body=" + bodyPreview(unlock.json));
        if (unlock.status == 401) {
            platform::notifyNow("Wrong password", "The web filter was not paused.");
            return;
        }
        const std::string token = unlock.json ? Json::str(*unlock.json, "token") : "";
        if (unlock.status != 200 || !unlock.json || token.empty()) {
            note("FAIL: unlock did not return a token");
            failed(unlock.json);
            return;
        }
        const int64_t duration = seconds > 0 ? seconds : 90;
        note(std::string("POST ") + kPause + " duration_sec=" + std::to_string(duration));
        Api::Reply granted = Api::postSync(kPause, JsonDict{{"token", token}, {"duration_sec", duration}}, *key, kTimeout);
        note("pause HTTP " + std::to_string(granted.status) + " body=" + bodyPreview(granted.json));
        const int64_t until = granted.json ? Json::asInt(*granted.json, "pause_until") : 0;
        if (granted.status != 200 || until <= 0) {
            note("FAIL: pause did not return pause_until>0");
            failed(granted.json);
            return;
        }
        Keychain::set(pausedUntilAccount, std::to_string(until));
        note("stored pause_until=" + std::to_string(until) + " (" + std::to_string(until - nowSeconds()) +
             "s from now)");
        MacDns::shared().sync(false, "", "");
        platform::dispatch().main().async([menuRefresh] {
            if (menuRefresh) menuRefresh();
        });
        platform::notifyNow("Web filter paused", "Filtering will resume automatically in " + remainingLabel() + ".");
    });
}

void resume(std::function<void()> menuRefresh) {
    auto password = platform::askSecret("Resume web filter", kBrandPrompt + " to turn filtering back on now.");
    if (!password || password->empty()) return;
    platform::dispatch().global().async([password = *password, menuRefresh] {
        auto key = Keychain::key();
        if (!key || key->empty()) return;
        Api::Reply unlock = Api::postSync(kUnlock, JsonDict{{"password", password}}, *key, kTimeout);
        const std::string token = unlock.json ? Json::str(*unlock.json, "token") : "";
        if (unlock.status != 200 || !unlock.json || token.empty()) {
            platform::notifyNow("Wrong password", "The web filter was not resumed.");
            return;
        }
        Api::postSync(kPause, JsonDict{{"token", token}, {"duration_sec", 0}}, *key, kTimeout);
        Keychain::set(pausedUntilAccount, std::nullopt);
        platform::dispatch().main().async([menuRefresh] {
            if (menuRefresh) menuRefresh();
            agentCheckinNow();
        });
        platform::notifyNow("Web filter resumed", "");
    });
}

} // namespace WebfilterPause
