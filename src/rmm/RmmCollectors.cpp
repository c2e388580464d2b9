// The collectors' schedule and the monitoring switches of an answered check-in.
#include "rmm/RmmCollectors.h"

#include "inventory/MacActivity.h"
#include "inventory/MacEvents.h"
#include "inventory/MacHealth.h"
#include "inventory/MacPatches.h"
#include "inventory/MacPrivacy.h"
#include "inventory/MacProbe.h"
#include "inventory/MacShots.h"
#include "inventory/MacSoftware.h"
#include "inventory/MacUnifi.h"
#include "main/Api.h"
#include "main/Kind.h"
#include "main/RemoteLog.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "rmm/MacScreenShare.h"

#include <algorithm>

namespace rmm {
namespace {

constexpr double kDay = 86400;
// Kept back for a collector's post when its tools run under the check-in's deadline.
constexpr double kPostReserve = 60;

double now() { return platform::clock().now(); }

int post(const char* path, const nlohmann::ordered_json& body, const std::string& key, double timeout) {
    const double bound = Shell::Deadline::cap(timeout);
    if (bound < 1) return 0;
    return Api::postSyncText(path, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), key, bound)
        .status;
}

} // namespace

Collectors::Calls Collectors::real() {
    Calls c;
    c.patches = &MacPatches::scan;
    c.health = &MacHealth::collect;
    c.events = &MacEvents::collect;
    c.software = &MacSoftware::scan;
    c.probe = &MacProbe::sweep;
    c.unifi = [](const JsonDict& config) { return MacUnifi::collect(config); };
    c.vpnPoll = [](const std::string&) {};
    c.privacyPoll = [](const std::string& key) { MacPrivacy::shared().poll(key); };
    c.screenShare = [](bool on, const std::string& key) { MacScreenShare::shared().apply(on, key); };
    c.activity = [](bool on, int64_t sample) { MacActivity::shared().configure(on, sample); };
    c.nudge = [](bool on, int64_t minutes, int64_t cooldown, const std::string& message, const std::vector<std::string>& bad) {
        MacActivity::shared().configureNudge(on, minutes, cooldown, message, bad);
    };
    c.drain = [] { return MacActivity::shared().drain(); };
    c.takeNudge = [] { return MacActivity::shared().takeNudge(); };
    c.shots = [](bool on, int64_t interval, bool now, const std::string& key) {
        MacShots::shared().configure(on, interval, now, key);
    };
    c.notice = &Collectors::showNotice;
    return c;
}

Collectors::Collectors(Calls calls) : calls_(std::move(calls)) {}

std::vector<std::string> Collectors::noticeArgs(const std::string& text, const std::string& title) {
    // The title (the fixed product name) goes first, so that a text beginning with "-" is never
    // taken for an option.
    return {"-e", "on run argv", "-e", "display notification (item 2 of argv) with title (item 1 of argv)", "-e", "end run",
            title, text};
}

void Collectors::showNotice(const std::string& raw) {
    std::string text = raw;
    std::replace(text.begin(), text.end(), '"', '\'');
    platform::dispatch().main().async([text] {
        (void)Shell::run("/usr/bin/osascript", noticeArgs(text, std::string(Kind::appName)), 10);
    });
}

Collectors::Schedule Collectors::schedule() const {
    std::lock_guard<std::mutex> g(lock_);
    return Schedule{lastPatch_,   lastHealth_,    lastEvents_,  lastSoftware_, lastProbe_,    lastUnifi_,
                    patchEvery_,  healthEvery_,   eventsEvery_, softwareEvery_, probeEvery_, unifiEvery_,
                    probeEnabled_, unifiConfig_.has_value()};
}

void Collectors::stopped() {
    std::lock_guard<std::mutex> g(lock_);
    unifiConfig_.reset();
    probeEnabled_ = false;
}

void Collectors::shortOfTime(const char* name) { skipped_.push_back(name); }

bool Collectors::runCollector(const char* name, const std::function<nlohmann::ordered_json()>& gather, const char* path,
                              double timeout, const std::string& key, std::optional<int>& status) {
    status.reset();
    const auto left = Shell::Deadline::left();
    if (left && *left <= kPostReserve) {
        shortOfTime(name);
        return false;
    }
    nlohmann::ordered_json body;
    {
        // The tools leave the post its minute.
        Shell::Deadline tools(left ? now() + *left - kPostReserve : 1e300, name);
        body = gather();
    }
    status = post(path, body, key, timeout);
    return true;
}

void Collectors::run(const JsonDict& r, const std::string& key) {
    skipped_.clear();
    auto due = [&](const double& last, const double& every) {
        std::lock_guard<std::mutex> g(lock_);
        return now() - last >= every;
    };
    auto stamp = [&](double& last) {
        std::lock_guard<std::mutex> g(lock_);
        last = now();
    };
    auto setEvery = [&](double& every, double value) {
        std::lock_guard<std::mutex> g(lock_);
        every = value;
    };
    std::optional<int> status;

    // 1. Patches.
    if (due(lastPatch_, patchEvery_)) {
        if (runCollector("patches", [&] { stamp(lastPatch_); return calls_.patches(); }, "/qvrmm/agent/patches", 60, key,
                         status))
            setEvery(patchEvery_, *status == 404 || *status == 503 ? kDay : 21600);
    }
    // 2. Health.
    if (due(lastHealth_, healthEvery_)) {
        if (runCollector("health", [&] { stamp(lastHealth_); return calls_.health(); }, "/qvrmm/agent/health", 60, key,
                         status))
            setEvery(healthEvery_, *status == 404 || *status == 503 ? kDay : 3600);
    }
    // 3. Sign-in events: posted only when there are some.
    if (due(lastEvents_, eventsEvery_)) {
        const auto left = Shell::Deadline::left();
        if (left && *left <= kPostReserve) {
            shortOfTime("events");
        } else {
            stamp(lastEvents_);
            nlohmann::ordered_json found;
            {
                Shell::Deadline tools(left ? now() + *left - kPostReserve : 1e300, "events");
                found = calls_.events();
            }
            auto events = found.find("events");
            const bool some = events != found.end() && events->is_array() && !events->empty() &&
                              std::all_of(events->begin(), events->end(), [](const auto& e) { return e.is_object(); });
            if (some) {
                const int s = post("/qvrmm/agent/events", found, key, 45);
                setEvery(eventsEvery_, s == 404 || s == 503 ? kDay : 300);
            }
        }
    }
    // 4. Software: a failed upload is retried after an hour.
    if (due(lastSoftware_, softwareEvery_)) {
        if (runCollector("software", [&] { stamp(lastSoftware_); return calls_.software(); }, "/qvrmm/agent/software", 120,
                         key, status))
            setEvery(softwareEvery_, *status == 200 || *status == 404 || *status == 503 ? kDay : 3600);
    }
    // 5. LAN probe, only while the reply enables it.
    {
        auto probe = Json::obj(r, "probe");
        bool enabled = probe && Json::asBool(*probe, "enabled");
        {
            std::lock_guard<std::mutex> g(lock_);
            probeEnabled_ = enabled;
        }
        if (enabled && due(lastProbe_, probeEvery_)) {
            if (runCollector("probe", [&] { stamp(lastProbe_); return calls_.probe(); }, "/qvrmm/agent/probe", 120, key,
                             status))
                setEvery(probeEvery_, *status == 200 ? kDay : 3600);
        }
    }
    // 6. UniFi console.
    {
        std::optional<JsonDict> config;
        auto unifi = Json::obj(r, "unifi");
        {
            std::lock_guard<std::mutex> g(lock_);
            if (unifi && !Json::str(*unifi, "url").empty() && !Json::str(*unifi, "user").empty()) {
                unifiConfig_ = *unifi;
                const int64_t every = Json::asInt(*unifi, "every");
                unifiEvery_ = every < 1 ? 300.0 : double(std::clamp<int64_t>(every, 60, 3600));
            } else {
                unifiConfig_.reset();
            }
            config = unifiConfig_;
        }
        if (config && due(lastUnifi_, unifiEvery_)) {
            const int64_t site = Json::asInt(*config, "site");
            if (runCollector(
                    "unifi",
                    [&] {
                        stamp(lastUnifi_);
                        auto result = calls_.unifi(*config);
                        result["site"] = site;
                        return result;
                    },
                    "/qvrmm/agent/unifi", 90, key, status) &&
                (*status == 403 || *status == 404 || *status == 503)) {
                std::lock_guard<std::mutex> g(lock_);
                lastUnifi_ = now() + 1500;
            }
        }
    }
    if (!skipped_.empty()) {
        std::string names;
        for (const auto& n : skipped_) names += (names.empty() ? "" : ", ") + n;
        RemoteLog::write("collectors: no time left in this check-in — " + names + " wait for the next one");
    }

    // 7-9. Policy polls and Screen Sharing, on every answered check-in.
    calls_.vpnPoll(key);
    calls_.privacyPoll(key);
    auto vnc = Json::obj(r, "vnc");
    calls_.screenShare(vnc ? Json::asBool(*vnc, "enabled") : false, key);

    // 10. Activity monitoring.
    auto monitor = Json::obj(r, "monitor");
    const bool monitoring = monitor && Json::asBool(*monitor, "enabled");
    calls_.activity(monitoring, monitor ? Json::asInt(*monitor, "sample") : 60);
    if (monitoring) {
        if (auto n = Json::obj(*monitor, "nudge"))
            calls_.nudge(true, Json::asInt(*n, "minutes"), Json::asInt(*n, "cooldown"), Json::str(*n, "message"),
                         Json::strArr(*n, "bad"));
        else
            calls_.nudge(false, 0, 0, "", {});
        const std::string text = Json::str(*monitor, "notice");
        bool show = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            const double t = now();
            if (!text.empty() && (text != lastMonitorNotice_ || t - lastMonitorNag_ >= kDay)) {
                lastMonitorNotice_ = text;
                lastMonitorNag_ = t;
                show = true;
            }
        }
        if (show) calls_.notice(text);
        if (auto report = calls_.drain()) (void)post("/qvrmm/agent/activity", *report, key, 30);
        if (auto nudge = calls_.takeNudge(); nudge && !nudge->empty()) calls_.notice(*nudge);
    } else {
        calls_.nudge(false, 0, 0, "", {});
        std::lock_guard<std::mutex> g(lock_);
        lastMonitorNotice_.clear();
    }

    // 11. Screenshot monitoring.
    auto shot = Json::obj(r, "shot");
    if (!shot) {
        calls_.shots(false, 900, false, key);
        std::lock_guard<std::mutex> g(lock_);
        lastShotNag_ = kPast;
        return;
    }
    const bool shots = Json::asBool(*shot, "enabled");
    calls_.shots(shots, Json::asInt(*shot, "interval"), Json::asInt(*shot, "now") == 1, key);
    bool nag = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!shots) {
            lastShotNag_ = kPast;
        } else if (now() - lastShotNag_ >= kDay) {
            lastShotNag_ = now();
            nag = true;
        }
    }
    if (nag) calls_.notice(shotNotice);
}

} // namespace rmm
