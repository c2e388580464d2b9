#include "policies/LanZeroTrust.h"

#include "main/Api.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Ui.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

namespace LanZeroTrust {
namespace {

std::mutex& agentLock() {
    static std::mutex m;
    return m;
}
Agent& agentSlot() {
    static Agent* a = new Agent();
    return *a;
}

rmm::State agentState() {
    std::function<rmm::State()> f;
    {
        std::lock_guard<std::mutex> g(agentLock());
        f = agentSlot().state;
    }
    return f ? f() : rmm::State{};
}

void agentCheckinNow() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> g(agentLock());
        f = agentSlot().checkinNow;
    }
    if (f) f();
}

// A whole decimal integer with an optional sign; nothing otherwise.
std::optional<int64_t> readInteger(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        if (n > (INT64_MAX - (text[i] - '0')) / 10) return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return negative ? -n : n;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::floor(platform::clock().now())); }

void onMain(const std::function<void()>& work) {
    if (platform::dispatch().isMainThread())
        work();
    else
        platform::dispatch().main().sync(work);
}

void notify(const std::string& title, const std::string& body) { platform::notifyNow(title, body); }

// On the main thread.
std::optional<std::string> askPassword(const std::string& title, const std::string& prompt) {
    return platform::askSecret(title, prompt);
}

void refreshThenCheckin(const std::function<void()>& refresh) {
    platform::dispatch().main().async([refresh] {
        if (refresh) refresh();
        agentCheckinNow();
    });
}

} // namespace

void setAgent(Agent agent) {
    std::lock_guard<std::mutex> g(agentLock());
    agentSlot() = std::move(agent);
}

Durations parseDurations(const nlohmann::json& value) {
    Durations out;
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        auto seconds = readInteger(it.key());
        if (!seconds || *seconds <= 0) continue;
        if (!it.value().is_string()) continue;
        std::string label = it.value().get<std::string>();
        if (label.empty()) continue;
        out.emplace_back(*seconds, std::move(label));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

int64_t pausedUntilEpoch() {
    int64_t local = 0;
    if (auto stored = Keychain::get(pausedUntilAccount))
        if (auto v = readInteger(*stored)) local = *v;
    return std::max(local, agentState().lanztPausedUntil);
}

bool isPaused() { return nowSeconds() < pausedUntilEpoch(); }

int64_t remainingSeconds() {
    int64_t r = pausedUntilEpoch() - nowSeconds();
    return r < 1 ? 0 : r;
}

std::string remainingLabel() {
    const int64_t r = remainingSeconds();
    if (r < 1) return "";
    if (r < 60) return "a few seconds";
    const int64_t s = r + 30;
    if (s >= 3600) {
        const int64_t h = s / 3600;
        if (s / 60 == h * 60) return std::to_string(h) + " h";
        return std::to_string(h) + " h " + std::to_string((s / 60) % 60) + " min";
    }
    return std::to_string(s / 60) + " min";
}

std::string pausedUntilClock() {
    std::time_t t = static_cast<std::time_t>(pausedUntilEpoch());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

std::pair<std::string, std::string> cardStatus() {
    if (isPaused()) return {"amber", "Paused until " + pausedUntilClock()};
    const rmm::State s = agentState();
    if (s.lanztMode == "enforce") return {"green", "Enforcing"};
    if (s.lanztMode == "audit") return {"amber", "Audit"};
    if (s.lanztMode == "off") return {"grey", "Off"};
    return {"grey", s.lanztOn ? "On" : "Off"};
}

std::pair<std::string, std::string> lockedNote() {
    return {"LAN Zero Trust",
            "This device is protected by LAN Zero Trust. Pausing is managed by your IT provider and can't be changed "
            "here."};
}

std::string friendlyError(const std::string& code) {
    if (code == "bad_password") return "That pause password was not correct.";
    if (code == "locked") return "This device is locked by your IT provider and can't be paused.";
    if (code == "admin_only") return "Only an administrator can pause LAN Zero Trust on this device.";
    if (code == "disabled") return "Pausing LAN Zero Trust is turned off for this device.";
    return "Please try again in a moment.";
}

void presentPauseSheet(std::function<void()> refresh) {
    const bool paused = isPaused();
    const Durations choices = agentState().lanztDurations;
    onMain([&] {
        platform::Alert a;
        a.message = "LAN Zero Trust";
        a.informative = paused ? "Enforcement is paused until " + pausedUntilClock() +
                                     ". You can extend the pause or resume it now."
                               : "Pause LAN Zero Trust enforcement on this device for:";
        platform::AlertField popup;
        popup.kind = platform::AlertField::Kind::PopUp;
        popup.width = 260;
        popup.height = 26;
        std::vector<int64_t> tags;
        for (const auto& [seconds, label] : choices) {
            popup.choices.push_back("Pause for " + label);
            tags.push_back(seconds);
        }
        if (choices.empty()) {
            popup.choices.push_back("Pause");
            tags.push_back(3600);
        }
        if (paused) {
            popup.choices.push_back("");  // separator
            tags.push_back(0);
            popup.choices.push_back("Resume now");
            tags.push_back(-1);
        }
        popup.selected = 0;
        a.fields.push_back(popup);
        a.buttons = {"OK", "Cancel"};
        a.activation = platform::AlertActivation::RegularPolicy;
        platform::AlertAnswer answer = platform::runAlert(a);
        if (answer.button != platform::alertFirstButton) return;
        int index = answer.selected.empty() ? 0 : answer.selected[0];
        if (index < 0 || index >= static_cast<int>(tags.size())) return;
        const int64_t tag = tags[static_cast<size_t>(index)];
        if (tag == -1)
            resume(refresh);
        else if (tag > 0)
            pause(tag, refresh);
    });
}

void pause(int64_t seconds, std::function<void()> refresh) {
    std::optional<std::string> password;
    if (agentState().lanztNeedsPassword) {
        onMain([&] {
            password = askPassword("Pause LAN Zero Trust", "Enter the pause password from your IT provider to confirm.");
        });
        if (!password || password->empty()) return;
    }
    platform::dispatch().global().async([seconds, password, refresh] {
        auto key = Keychain::key();
        if (!key || key->empty()) {
            notify("Sign in first", "Sign in to " + std::string(Kind::appName) + " before pausing LAN Zero Trust.");
            return;
        }
        JsonDict body{{"duration", seconds}};
        if (password && !password->empty()) body["password"] = *password;
        Api::Reply r = Api::postSync("/qvrmm/agent/lanzt/pause", body, *key, 15);
        const int64_t until = r.json ? Json::asInt(*r.json, "paused_until") : 0;
        if (r.status == 200 && r.json && Json::asBool(*r.json, "ok") && until > 0) {
            Keychain::set(pausedUntilAccount, std::to_string(until));
            refreshThenCheckin(refresh);
            notify("LAN Zero Trust paused", "Enforcement resumes automatically in " + remainingLabel() + ".");
        } else {
            notify("Could not pause LAN Zero Trust", friendlyError(r.json ? Json::str(*r.json, "error") : ""));
        }
    });
}

void resume(std::function<void()> refresh) {
    platform::dispatch().global().async([refresh] {
        auto key = Keychain::key();
        if (!key || key->empty()) return;
        Api::Reply r = Api::postSync("/qvrmm/agent/lanzt/resume", JsonDict::object(), *key, 15);
        if (r.status == 200 && r.json && Json::asBool(*r.json, "ok")) {
            Keychain::set(pausedUntilAccount, std::nullopt);
            refreshThenCheckin(refresh);
            notify("LAN Zero Trust resumed", "");
        } else {
            notify("Could not resume LAN Zero Trust", friendlyError(r.json ? Json::str(*r.json, "error") : ""));
        }
    });
}

} // namespace LanZeroTrust
