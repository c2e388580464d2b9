// One check-in: post the device facts, mirror the reply, hand the rest of it on.
#include "main/Api.h"
#include "main/Brand.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "rmm/Rmm.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kDay = 86400;

std::optional<JsonDict> objOrNone(const std::optional<JsonDict>& reply, const char* key) {
    if (!reply) return std::nullopt;
    return Json::obj(*reply, key);
}

// An array of strings only; a single element of another type empties the list.
std::vector<std::string> stringsOnly(const JsonDict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Failed exchange: what the next interval and the error line become.
void failedOutcome(int status, const std::optional<JsonDict>& reply, double& every, std::string& lastError) {
    auto errorOr = [&](const std::string& fallback) {
        return reply ? Json::str(*reply, "error") : fallback;
    };
    const std::string answered = "The server answered " + std::to_string(status);
    if (status == 0) {
        every = 1800;
        lastError = "No answer from the server";
    } else if (status == 404) {
        every = 1800;
        lastError = "DO DUV is not on this server";
    } else if (status == 429 || status == 503) {
        every = std::max(every, 900.0);
        lastError = errorOr(answered);
    } else {
        lastError = errorOr(answered);
    }
}

} // namespace

void Rmm::cycle(const std::string& key, uint64_t gen) {
    const rmm::Handoffs links = handoffs();

    // 1. The exchange.
    const nlohmann::ordered_json body = links.inventory->facts();
    Api::Reply answer = Api::postSyncText("/qvrmm/agent/checkin", body.dump(-1, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace), key, 40);
    if (!current(gen)) return;
    const std::optional<JsonDict>& reply = answer.json;

    // 2. The web filter's record of every exchange.
    links.webfilter->exchanged(answer.status, reply, objOrNone(reply, "webfilter"));

    // 3. Outcome.
    const bool ok = answer.status == 200 && reply && Json::asBool(*reply, "ok");
    if (!ok) {
        {
            std::lock_guard<std::mutex> g(stateLock_);
            if (!current(gen)) return;
            failedOutcome(answer.status, reply, book_.every, state_.lastError);
        }
        notifyChanged();
        return;
    }
    const JsonDict& r = *reply;
    const double now = platform::clock().now();

    // 4-5. Core fields and the web-filter block.
    rmm::WebfilterSettings wf;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!current(gen)) return;
        state_.lastError.clear();
        state_.lastCheckin = now;
        state_.deviceId = Json::asInt(r, "device");
        const int64_t every = Json::asInt(r, "every");
        book_.every = every < 1 ? 300.0 : double(std::clamp<int64_t>(every, 60, 3600));

        if (auto w = Json::obj(r, "webfilter")) {
            state_.webfilterEnabled = Json::asBool(*w, "enabled");
            state_.webfilterMayPause = Json::asBool(*w, "may_pause");
            state_.webfilterPauseUntil = Json::asInt(*w, "pause_until");
            book_.wfTrayDns = state_.webfilterEnabled && Json::asBool(*w, "tray_dns");
            book_.wfDohUrl = Json::str(*w, "doh_url");
            book_.wfResolverIp = Json::str(*w, "resolver_ip");
        } else {
            state_.webfilterEnabled = false;
            state_.webfilterMayPause = false;
            state_.webfilterPauseUntil = 0;
            book_.wfTrayDns = false;
            book_.wfDohUrl.clear();
            book_.wfResolverIp.clear();
        }
        webfilterPauseUntil_ = state_.webfilterPauseUntil;
        if (!state_.webfilterEnabled) state_.webfilterState = "unknown";
        wf = webfilterSettingsLocked();
    }
    if (beforeDriftSync_) beforeDriftSync_();
    syncDriftTimer(wf.enabled, gen);
    if (wf.enabled) {
        if (auto verdict = links.webfilter->route(wf, key)) {
            std::lock_guard<std::mutex> g(stateLock_);
            if (!current(gen)) return;
            state_.webfilterState = *verdict;
        }
    } else {
        links.webfilter->systemDnsOff();
    }

    // 6-9. Security Centre cards, LAN zero trust, shortcuts and card switches.
    const auto lanzt = Json::obj(r, "lanzt");
    std::vector<std::pair<int64_t, std::string>> durations;
    if (lanzt) {
        auto it = lanzt->find("durations");
        durations = links.policies->parseDurations(it != lanzt->end() ? *it : nlohmann::json());
    }
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!current(gen)) return;
        State& s = state_;

        auto backup = Json::obj(r, "backup");
        if (backup && !Json::str(*backup, "state").empty())
            s.backupState = BackupState{Json::str(*backup, "state"), Json::str(*backup, "label"),
                                        Json::asInt(*backup, "last")};
        else
            s.backupState.reset();

        auto av = Json::obj(r, "antivirus");
        s.avLabel = av ? Json::str(*av, "label") : "";
        s.avTone = av ? Json::str(*av, "tone") : "";

        auto scored = [](const std::optional<JsonDict>& o, int64_t& score, std::string& grade, std::string& tone,
                         std::vector<std::string>& factors) {
            score = o ? Json::asInt(*o, "score") : -1;
            grade = o ? Json::str(*o, "grade") : "";
            tone = o ? Json::str(*o, "tone") : "";
            factors = o ? stringsOnly(*o, "factors") : std::vector<std::string>{};
        };
        scored(Json::obj(r, "device_health"), s.healthScore, s.healthGrade, s.healthTone, s.healthFactors);
        scored(Json::obj(r, "threat_response"), s.threatScore, s.threatGrade, s.threatTone, s.threatFactors);

        auto fw = Json::obj(r, "firewall");
        s.fwLabel = fw ? Json::str(*fw, "label") : "";
        s.fwTone = fw ? Json::str(*fw, "tone") : "";
        auto ztna = Json::obj(r, "ztna");
        s.ztnaLabel = ztna ? Json::str(*ztna, "label") : "";
        s.ztnaTone = ztna ? Json::str(*ztna, "tone") : "";

        if (lanzt) {
            s.lanztOn = Json::asBool(*lanzt, "on");
            s.lanztMode = Json::str(*lanzt, "mode");
            s.lanztPaused = Json::asBool(*lanzt, "paused");
            s.lanztPausedUntil = Json::asInt(*lanzt, "paused_until");
            s.lanztPauseMode = Json::str(*lanzt, "pause_mode");
            s.lanztCanPause = Json::asBool(*lanzt, "can_pause");
            s.lanztNeedsPassword = Json::asBool(*lanzt, "needs_password");
            s.lanztDurations = durations;
        } else {
            s.clearLanzt();
        }

        s.trayShortcuts.clear();
        auto sc = r.find("tray_shortcuts");
        if (sc != r.end() && sc->is_array()) {
            bool allObjects = std::all_of(sc->begin(), sc->end(), [](const JsonDict& e) { return e.is_object(); });
            if (allObjects)
                for (const auto& e : *sc) {
                    TrayShortcut t{Json::str(e, "label"), Json::str(e, "icon"), Json::str(e, "url")};
                    if (!t.label.empty() && !t.url.empty()) s.trayShortcuts.push_back(std::move(t));
                }
        }

        if (auto cards = Json::obj(r, "security_centre")) {
            const JsonDict& c = *cards;
            s.scWebFilter = Json::asBool(c, "web_filter");
            s.scVpn = Json::asBool(c, "vpn");
            s.scZeroTrust = Json::asBool(c, "zero_trust");
            s.scCompliance = Json::asBool(c, "compliance");
            s.scBackup = Json::asBool(c, "backup");
            s.scAntivirus = Json::asBool(c, "antivirus");
            s.scDeviceHealth = Json::asBool(c, "device_health");
            s.scThreatResponse = Json::asBool(c, "threat_response");
            s.scFirewall = Json::asBool(c, "firewall");
            s.scZtna = Json::asBool(c, "ztna");
            s.scShortcuts = Json::asBool(c, "shortcuts");
        }
    }

    // 10. Brand.
    Brand::update(Json::obj(r, "brand"), Json::obj(r, "tray_features"));

    // 11. Messages, with the callback as it is now; none set: this reply's messages are lost.
    UserMessageCallback onMessage;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        onMessage = onUserMessage_;
    }
    if (onMessage) {
        for (const auto& m : Json::arr(r, "messages")) {
            std::string title = Json::str(m, "title");
            const std::string body = Json::str(m, "body");
            if (title.empty() && body.empty()) continue;
            if (title.empty()) title = "Message from Quorvell";
            const bool critical = Json::asBool(m, "critical");
            const std::string mkey = Json::str(m, "key");
            const int64_t id = Json::asInt(m, "id");
            const std::string severity = Json::str(m, "severity");
            const bool ack = Json::asBool(m, "ack");
            platform::dispatch().main().async(
                [onMessage, title, body, critical, mkey, id, severity, ack] {
                    onMessage(title, body, critical, mkey, id, severity, ack);
                });
        }
    }

    std::weak_ptr<Rmm> weak = weak_from_this();
    // Queued notices read the callback when they run, and only while the agent exists.
    auto notice = [weak](TextCallback Rmm::*member, std::string text) {
        platform::dispatch().main().async([weak, member, text] {
            auto self = weak.lock();
            if (!self) return;
            TextCallback cb;
            {
                std::lock_guard<std::mutex> g(self->stateLock_);
                cb = (*self).*member;
            }
            if (cb) cb(text);
        });
    };

    // 12. Secure-connect agent.
    auto todyl = Json::obj(r, "todyl");
    const bool expect = todyl && Json::asBool(*todyl, "expect");
    const bool installed = expect ? links.inventory->sgnInstalled() : true;
    bool sgnNag = false;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!current(gen)) return;
        state_.sgnMissing = expect && !installed;
        if (state_.sgnMissing && now - book_.lastSgnNag >= kDay) {
            book_.lastSgnNag = now;
            sgnNag = true;
        }
    }
    if (sgnNag) notice(&Rmm::onSgnMissing_, sgnMessage);

    // 13. Compliance.
    auto compliance = Json::obj(r, "compliance");
    std::optional<std::string> complianceNotice;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!current(gen)) return;
        state_.complianceState = compliance ? Json::str(*compliance, "state") : "";
        state_.complianceItems.clear();
        if (compliance)
            for (const auto& item : Json::arr(*compliance, "items"))
                state_.complianceItems.push_back({Json::str(item, "label"), Json::str(item, "detail")});
        const std::string& st = state_.complianceState;
        if (st == "ok" || st == "warn" || st == "fail") {
            const bool due = st != book_.lastComplianceShown || now - book_.lastComplianceNag >= kDay;
            if (due) {
                book_.lastComplianceShown = st;
                book_.lastComplianceNag = now;
                complianceNotice = st == "fail" ? complianceBadMessage
                                   : st == "warn" ? complianceWarnMessage
                                                  : complianceOkMessage;
            }
        }
    }
    if (complianceNotice) notice(&Rmm::onCompliance_, *complianceNotice);

    // 14. Cloud firewall.
    if (auto cf = Json::obj(r, "cloud_firewall"))
        links.policies->applyCloudFirewall(Json::asBool(*cf, "connect"), Json::str(*cf, "tunnel"));

    // 15-16. Script signing, then the jobs, each to its end. Accepted jobs always run to a
    // result, even when the check-in has meanwhile been abandoned.
    links.jobs->setSigningEnforce(Json::asInt(r, "signing_enforce") == 1);
    for (const auto& job : Json::arr(r, "jobs")) links.jobs->run(job, key);

    // 17. Collectors, policy polls, Screen Sharing and monitoring, under one deadline that ends
    // well before the watchdog gives up on this check-in.
    if (!current(gen)) return;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!current(gen)) return;
        auto probe = Json::obj(r, "probe");
        state_.probeEnabled = probe && Json::asBool(*probe, "enabled");
    }
    {
        Shell::Deadline bound(busySince_.load() + kCollectorsDeadline, "check-in");
        links.collectors->run(r, key);
    }

    // 18. End.
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!current(gen)) return;
        state_.checkedInOnce = true;
    }
    saveSecuritySnapshot();
    notifyChanged();
}
