// The device policies' replies: an unlocked tray lock (its password is "sim-unlock" once the
// simulator is started with QV_SIM_TRAY_LOCKED=1), screen time counting down from 20 minutes,
// an acceptable-use notice to accept, and LAN zero trust that may be paused.
#include "platform/Crypto.h"
#include "support/sim/Sim.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

using qvsim::unixNow;

std::string verifier(const std::string& password) {
    const std::string salt = "sim-salt";
    auto key = platform::crypto::pbkdf2Sha256(password, salt, 1000, 32);
    return "pbkdf2-sha256$1000$" + platform::crypto::base64Encode(salt) + "$" +
           platform::crypto::base64Encode(key.value_or(""));
}

qvsim::Feature policies("policies", [](qvsim::Sim& sim) {
    const bool locked = std::getenv("QV_SIM_TRAY_LOCKED") && std::string(std::getenv("QV_SIM_TRAY_LOCKED")) == "1";
    const std::string hash = verifier("sim-unlock");
    sim.handle("POST", "/qvrmm/agent/tray-lock", locked ? "tray lock: locked" : "tray lock: unlocked",
               [locked, hash](const RecordedRequest&) {
                   return FakeReply::json({{"ok", true},
                                           {"locked", locked},
                                           {"version", 1},
                                           {"hash", locked ? hash : ""},
                                           {"codes", nlohmann::json::array()},
                                           {"message", "Ask the simulator's operator for the password"}});
               });
    sim.handle("POST", "/qvrmm/agent/tray-lock-verify", "password checked", [](const RecordedRequest& rq) {
        const bool valid = rq.json().is_object() && rq.json().value("password", "") == "sim-unlock";
        return FakeReply::json({{"ok", true}, {"valid", valid}});
    });
    sim.handle("POST", "/qvrmm/agent/tray-lock-event", "", [](const RecordedRequest& rq) {
        const auto body = rq.json();
        if (body.is_object()) qvsim::say("  event " + body.value("event", "") + ": " + body.value("detail", ""));
        return FakeReply::json({{"ok", true}});
    });

    auto beats = std::make_shared<std::atomic<int>>(0);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    sim.handle("POST", "/qvrmm/agent/screentime", "screen-time heartbeat", [beats, pending](const RecordedRequest& rq) {
        const int n = ++*beats;
        const int left = std::max(0, 20 - 2 * (n - 1));
        const auto body = rq.json();
        if (body.is_object())
            qvsim::say("  active " + std::to_string(body.value("active_seconds_since_last", 0)) + " s; " +
                       std::to_string(left) + " min left");
        nlohmann::json reply = {{"ok", true},
                                {"enabled", true},
                                {"state", left > 0 ? "ok" : "over"},
                                {"minutes_left", left},
                                {"today_limit", 120},
                                {"allowed_until", "21:00"},
                                {"request_pending", pending->load()},
                                {"apps", {{"configured", true},
                                          {"active", left == 0},
                                          {"block_all", false},
                                          {"block", {"Game"}},
                                          {"allow", nlohmann::json::array()}}}};
        if (pending->exchange(false)) reply["request_result"] = {{"status", "approved"}, {"minutes", 15}};
        return FakeReply::json(reply);
    });
    sim.handle("POST", "/qvrmm/agent/screentime-request", "more time asked for", [pending](const RecordedRequest&) {
        pending->store(true);
        return FakeReply::json({{"ok", true}});
    });

    auto accepted = std::make_shared<std::atomic<bool>>(false);
    sim.handle("POST", "/qvrmm/agent/aup", "acceptable-use notice", [accepted](const RecordedRequest&) {
        return FakeReply::json({{"ok", true},
                                {"required", !accepted->load()},
                                {"version", 3},
                                {"title", "Acceptable Use & Monitoring"},
                                {"body", "Company computers are for work. Activity on this Mac may be monitored "
                                         "for security. Report lost devices to the service desk at once."}});
    });
    sim.handle("POST", "/qvrmm/agent/aup-accept", "notice accepted", [accepted](const RecordedRequest&) {
        accepted->store(true);
        return FakeReply::json({{"ok", true}});
    });

    auto pausedUntil = std::make_shared<std::atomic<int64_t>>(0);
    sim.handle("POST", "/qvrmm/agent/lanzt/pause", "LAN zero trust paused", [pausedUntil](const RecordedRequest& rq) {
        const auto body = rq.json();
        const int64_t seconds = body.is_object() ? body.value("duration", 0) : 0;
        if (seconds <= 0) return FakeReply::json({{"ok", false}, {"error", "disabled"}});
        pausedUntil->store(unixNow() + seconds);
        return FakeReply::json({{"ok", true}, {"paused_until", pausedUntil->load()}});
    });
    sim.handle("POST", "/qvrmm/agent/lanzt/resume", "LAN zero trust resumed", [pausedUntil](const RecordedRequest&) {
        pausedUntil->store(0);
        return FakeReply::json({{"ok", true}});
    });
    sim.addCheckinPart([pausedUntil](nlohmann::json& reply, int n) {
        // The agent shows it only in the Security Centre (its card and the stored snapshot).
        if (n == 1)
            qvsim::say("  LAN zero trust: on, enforcing, pausable for 15 minutes or 1 hour (the same with every later "
                       "check-in, not logged)");
        const int64_t until = pausedUntil->load();
        reply["lanzt"] = {{"on", true},
                          {"mode", "enforce"},
                          {"paused", until > unixNow()},
                          {"paused_until", until},
                          {"can_pause", true},
                          {"pause_mode", "user"},
                          {"needs_password", false},
                          {"durations", {{"900", "15 minutes"}, {"3600", "1 hour"}}}};
    });
});

} // namespace
