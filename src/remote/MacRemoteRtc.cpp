// The WebRTC transport: checks, answers the viewer's offer, signals once a second through the
// remote-support poll until the session ends, and falls back to the tile transport when WebRTC
// cannot be used or does not connect in time. Also answers the viewer's "files" channel.
#include "main/Api.h"
#include "main/Kind.h"
#include "main/RemoteLog.h"
#include "platform/Dispatch.h"
#include "platform/Memory.h"
#include "platform/Screen.h"
#include "platform/Ui.h"
#include "platform/WebRtc.h"
#include "remote/MacRemote.h"
#include "remote/RtcSession.h"

#include <algorithm>

namespace {

constexpr double kRtcSessionLength = 7200;
constexpr double kConnectWithin = 10;
constexpr double kTurn = 1;

} // namespace

struct MacRemote::RtcRun {
    std::string sid, key;
    JsonDict live;
    int64_t gen = 0;
    std::shared_ptr<platform::Queue> q;
    std::function<void()> done;
    std::shared_ptr<RtcSession> session;
    double deadline = 0, connectBy = 0;
    int64_t turn = 0;
};

void MacRemote::rtcLoop(const std::string& sid, const JsonDict& live, const std::string& key, int64_t gen,
                        std::shared_ptr<platform::Queue> q, std::function<void()> done) {
    if (!platform::webRtc().available()) {
        RemoteLog::write("rtc: WebRTC needs macOS 12.3 — using the tile path");
        return liveLoop(sid, live, key, gen, std::move(q), std::move(done));
    }
    if (!captureAllowedOrGuide("rtc")) return done();
    setNote("");
    noteAxAtSessionStart();

    std::weak_ptr<MacRemote> weak = weak_from_this();
    auto session = RtcSession::make(
        sid,
        [weak](const std::vector<JsonDict>& events) {
            if (auto self = weak.lock()) self->applyInput(events);
        },
        [weak](RtcSession& s, const JsonDict& message) {
            if (auto self = weak.lock()) self->handleFiles(s, message);
        });
    if (live.contains("monitor") && live["monitor"].is_number_integer()) session->setMonitor(live["monitor"].get<int64_t>());
    RemoteLog::write("rtc: answering offer for session " + sid);
    if (!session->start(live)) {
        RemoteLog::write("rtc: setup failed — falling back to the tile path");
        session->close();
        session.reset();
        return liveLoop(sid, live, key, gen, std::move(q), std::move(done), true);
    }
    auto r = std::make_shared<RtcRun>();
    r->sid = sid;
    r->key = key;
    r->live = live;
    r->gen = gen;
    r->q = std::move(q);
    r->done = std::move(done);
    r->session = std::move(session);
    r->deadline = now() + kRtcSessionLength;
    r->connectBy = now() + kConnectWithin;
    rtcTurn(r);
}

void MacRemote::rtcTurn(std::shared_ptr<RtcRun> r) {
    // A loop that the watchdog replaced ends here too, as the tile transport does.
    if (!running_ || r->gen != loopGen_) return rtcEnd(r);
    if (now() >= r->deadline || r->session->closed()) return rtcEnd(r);
    lastBeat_ = now();
    ++r->turn;
    if (r->session->connected() && r->turn % 5 == 0) r->session->logStats();
    auto reply = Api::postSync("/qvrmm/agent/remote", JsonDict{{"rtc", r->session->pollRtc()}, {"note", note()}}, r->key, 30);
    if (!running_ || r->gen != loopGen_) return rtcEnd(r);
    if (reply.status == 200 && reply.json && Json::asBool(*reply.json, "ok")) {
        auto live = Json::obj(*reply.json, "live");
        if (!live) return rtcEnd(r);
        if (Json::idStr(*live, "id") != r->sid) return rtcEnd(r);
        r->session->applyRemoteIce(live->contains("b_ice") ? &(*live)["b_ice"] : nullptr);
        if (live->contains("monitor") && (*live)["monitor"].is_number_integer())
            r->session->switchMonitor((*live)["monitor"].get<int64_t>());
        if (Json::asBool(*live, "stop")) return rtcEnd(r);
    }
    if (!r->session->connected() && now() >= r->connectBy) return rtcFallBack(r);
    std::weak_ptr<MacRemote> weak = weak_from_this();
    r->q->after(kTurn, [weak, r] {
        if (auto self = weak.lock()) self->rtcTurn(r);
    });
}

void MacRemote::rtcEnd(std::shared_ptr<RtcRun> r) {
    r->session->close();
    releaseButtons();
    auto done = std::move(r->done);
    r->session.reset();
    if (done) done();
    // The pipeline is down and its buffers are free: their pages go back to the system.
    platform::releaseFreeMemory();
}

void MacRemote::rtcFallBack(std::shared_ptr<RtcRun> r) {
    RemoteLog::write("rtc: not connected within 10s of answering (viewer sent no usable candidates / TURN unreachable?) — "
                     "tearing down and falling back to the tile path");
    r->session->close();
    r->session.reset();
    std::weak_ptr<MacRemote> weak = weak_from_this();
    auto done = std::move(r->done);
    liveLoop(
        r->sid, r->live, r->key, r->gen, r->q,
        [weak, done] {
            if (auto self = weak.lock()) self->releaseButtons();
            if (done) done();
        },
        true);
}

// ---- the "files" channel ----

void MacRemote::handleFiles(RtcSession& session, const JsonDict& m) {
    std::string op = Json::str(m, "op");
    std::optional<JsonDict> id;
    if (m.contains("id")) id = m["id"];
    auto reply = [&](const JsonDict& result) {
        JsonDict out = {{"ok", true}};
        if (id) out["id"] = *id;
        out["op"] = op;
        for (auto it = result.begin(); it != result.end(); ++it) out[it.key()] = it.value();
        session.replyFiles(out);
    };
    auto& ui = platform::ui();
    if (op == "clip_get") {
        reply({{"text", ui.pasteboardString()}});
    } else if (op == "clip_set") {
        ui.setPasteboardString(Json::str(m, "text"));
        reply(JsonDict::object());
    } else if (op == "chat") {
        if (!Json::str(m, "text").empty()) platform::dispatch().main().async([] { platform::ui().beep(); });
        reply(JsonDict::object());
    } else if (op == "quality") {
        auto number = [&](const char* k) -> std::optional<double> {
            if (!m.contains(k) || !m[k].is_number()) return std::nullopt;
            return m[k].get<double>();
        };
        // `quality` wins whenever it is there, even when it is not above 0.
        std::optional<double> q = number("quality");
        if (!q) q = number("value");
        if (q && *q > 0) session.setQuality(static_cast<int64_t>(std::min(*q, 1e6)));
        reply(JsonDict::object());
    } else if (op == "roots" || op == "list" || op == "read" || op == "write") {
        reply(handleFileOp(op, m));
    } else {
        JsonDict out = {{"ok", false}, {"error", "That action is not available on a Mac yet."}};
        if (id) out["id"] = *id;
        out["op"] = op;
        session.replyFiles(out);
    }
}
