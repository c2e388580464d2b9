// Remote support in the simulator: a technician asks for consent, then a tile session runs for
// fifteen frames (whole pictures, asked for in every reply), asks for a performance sample and
// the file roots, and stops. Then a WebRTC session: the simulator's own viewer (support/RtcViewer)
// makes the offer, signals through the poll (loopback candidates only), decodes the video, asks
// for the pasteboard and a lower quality on the "files" channel, and stops after a few seconds.
//
// The headless interface answers the consent alert with "Deny"; the simulator then starts the
// session anyway, as a server that allows unattended access would, so that the tile transport
// shows. Without a display (no DISPLAY) the Mac reports that Screen Recording is missing.
#include "support/RtcViewer.h"
#include "support/TileViewer.h"
#include "support/sim/Sim.h"

#include <atomic>
#include <mutex>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

struct RemoteSim {
    std::mutex m;
    int polls = 0;
    int frames = 0;
    std::string decision;  // "" until the user answered
    bool sessionOver = false;
    bool keySeen = false;
    std::string lastNote;
    // The WebRTC session after the tile session.
    std::unique_ptr<qvtest::RtcViewer> viewer;
    std::string offer;
    bool rtcTried = false, rtcOver = false, rtcConnected = false, filesAsked = false;
    int rtcTurns = 0, connectedTurns = 0;
    int framelessPolls = 0;
    size_t repliesShown = 0;
};

constexpr const char* kRtcSession = "sim-session-2";

std::string rtcFrames(const qvtest::RtcViewer& v) {
    return std::to_string(v.framesDecoded()) + " frames decoded " + std::to_string(v.frameWidth()) + "×" +
           std::to_string(v.frameHeight());
}

// One signalling turn of the WebRTC session: the Mac's answer and candidates go to the viewer,
// the viewer's candidates come back; the session stops ten turns after it connected, or
// twenty turns after the offer when it never does.
qvtest::FakeReply rtcTurn(RemoteSim& st, const nlohmann::json& rtc) {
    if (!st.viewer || st.rtcOver) return qvtest::FakeReply::json({{"ok", true}});
    auto& v = *st.viewer;
    v.takeAgentRtc(rtc);
    ++st.rtcTurns;
    if (st.rtcTurns == 1 && rtc.contains("answer")) qvsim::say("rtc viewer: the Mac answered the offer");
    if (!st.rtcConnected && v.connected()) {
        st.rtcConnected = true;
        qvsim::say("rtc viewer: connected");
    }
    if (st.rtcConnected) {
        ++st.connectedTurns;
        if (!st.filesAsked && v.channelOpen("files")) {
            st.filesAsked = v.send("files", R"({"op":"clip_get","id":1})") &&
                            v.send("files", R"({"op":"quality","id":2,"quality":40})");
            if (st.filesAsked) qvsim::say("rtc viewer: asked for the pasteboard and quality 40 on the files channel");
        }
        auto replies = v.filesReplies();
        for (; st.repliesShown < replies.size(); ++st.repliesShown)
            qvsim::say("rtc viewer: files reply " + replies[st.repliesShown].dump());
        if (st.connectedTurns % 5 == 0) qvsim::say("rtc viewer: connected, " + rtcFrames(v));
    }
    nlohmann::json live = {{"id", kRtcSession}, {"b_ice", v.candidates()}};
    if (st.connectedTurns >= 10 || (!st.rtcConnected && st.rtcTurns >= 20)) {
        live["stop"] = true;
        st.rtcOver = true;
        qvsim::say(std::string("rtc viewer: the technician ends the WebRTC session (") +
                   (st.rtcConnected ? "connected, " + rtcFrames(v) : "never connected") + ")");
    }
    return qvtest::FakeReply::json({{"ok", true}, {"live", live}});
}

// Starts the viewer and offers its session, once.
qvtest::FakeReply rtcOffer(RemoteSim& st) {
    st.rtcTried = true;
    std::string why;
    st.viewer = qvtest::RtcViewer::start(&why);
    auto offer = st.viewer ? st.viewer->offer(5) : std::nullopt;
    if (!offer) {
        qvsim::say("rtc viewer: cannot start (" + (why.empty() ? std::string("no offer") : why) + "); no WebRTC session");
        st.viewer.reset();
        st.rtcOver = true;
        return qvtest::FakeReply::json({{"ok", true}});
    }
    qvsim::say("rtc viewer: offering a WebRTC session (" + std::to_string(offer->size()) +
               " characters of SDP; loopback candidates only)");
    return qvtest::FakeReply::json(
        {{"ok", true},
         {"live", {{"id", kRtcSession}, {"mode", "webrtc"}, {"offer", *offer}, {"b_ice", st.viewer->candidates()}}}});
}

qvsim::Feature remote("remote", [](qvsim::Sim& sim) {
    auto state = std::make_shared<RemoteSim>();
    const nlohmann::json live = {{"id", "sim-session-1"}, {"width", 1280}, {"quality", 80}, {"interval_ms", 1000},
                                 {"tile", 128}};

    sim.server().handle("POST", "/qvrmm/agent/remote", [state, live](const RecordedRequest& rq) {
        nlohmann::json body = rq.json();
        std::lock_guard g(state->m);
        if (body.contains("elevate_key")) {
            if (!state->keySeen) qvsim::say("remote: the session's elevation key is advertised (id " +
                                            body["elevate_key"].value("id", std::string()) + ")");
            state->keySeen = true;
            return FakeReply::json({{"ok", true}});
        }
        if (body.contains("elevate_result")) {
            qvsim::say("remote: elevated action result " + body["elevate_result"].dump());
            return FakeReply::json({{"ok", true}});
        }
        int n = ++state->polls;
        std::string note = body.value("note", std::string());
        if (!note.empty() && note != state->lastNote) qvsim::say("remote: the Mac reports: " + note);
        state->lastNote = note;
        if (n == 1) qvsim::say("remote: first poll from the Mac (later polls not logged)");
        if (body.contains("rtc") && body["rtc"].is_object()) return rtcTurn(*state, body["rtc"]);
        if (state->sessionOver) {
            if (!state->rtcTried) return rtcOffer(*state);
            // A poll without signalling: the session is over, or the Mac took another path.
            if (state->viewer && !state->rtcOver) qvsim::say("rtc viewer: the Mac did not take the WebRTC session");
            state->rtcOver = true;
            state->viewer.reset();
            return FakeReply::json({{"ok", true}});
        }
        if (n < 3) return FakeReply::json({{"ok", true}});
        if (state->decision.empty()) {
            if (n == 3) qvsim::say("remote: a technician asks to connect: consent request sim-1");
            return FakeReply::json({{"ok", true}, {"consent", {{"id", "sim-1"}, {"tech", "Sam Simulator"}}}});
        }
        // A Mac that cannot capture (no display) polls again instead of sending frames.
        if (state->frames == 0 && ++state->framelessPolls > 5) {
            qvsim::say("remote: no frame after five tries; the technician gives up on the tile session");
            state->sessionOver = true;
            return FakeReply::json({{"ok", true}});
        }
        return FakeReply::json({{"ok", true}, {"live", live}});
    });
    sim.handle("POST", "/qvrmm/agent/remote-decide", "the user's answer", [state](const RecordedRequest& rq) {
        std::lock_guard g(state->m);
        state->decision = rq.json().value("decision", std::string("deny"));
        qvsim::say("remote: consent " + state->decision +
                   (state->decision == "allow" ? "; starting the tile session"
                                               : "; starting the tile session anyway (unattended access)"));
        return FakeReply::json({{"ok", true}});
    });
    sim.server().handle("POST", "/qvrmm/agent/frame", [state](const RecordedRequest& rq) {
        std::lock_guard g(state->m);
        if (state->rtcTried) {  // the Mac fell back to tiles during the WebRTC session
            if (!state->rtcOver) qvsim::say("rtc viewer: the Mac fell back to the tile transport; ending the session");
            state->rtcOver = true;
            return FakeReply::json({{"ok", true}, {"stop", true}});
        }
        int n = ++state->frames;
        auto bundle = qvtest::parseBundle(rq.body);
        if (!bundle) {
            qvsim::say("remote: frame " + std::to_string(n) + " is not a bundle");
            return FakeReply::json({{"ok", false}}, 400);
        }
        const auto& h = bundle->header;
        qvsim::say("remote: frame " + std::to_string(n) + ": " + std::to_string(h.value("w", 0)) + "×" +
                   std::to_string(h.value("h", 0)) + ", " + (h.value("whole", false) ? "whole picture" : std::to_string(bundle->images.size()) + " tiles") +
                   ", " + std::to_string(rq.body.size()) + " bytes (" + rq.query + ")");
        // The Mac sends only what changed, so on a still screen the simulated viewer asks for the
        // whole picture every time to keep the frames coming.
        nlohmann::json reply = {{"ok", true}, {"full", true}};
        if (n == 3) reply["want_perf"] = true;
        if (n == 4) reply["file_ops"] = nlohmann::json::array({{{"req", 1}, {"op", "roots"}}});
        if (n >= 15) {
            reply["stop"] = true;
            state->sessionOver = true;
            qvsim::say("remote: the technician ends the session");
        }
        return FakeReply::json(reply);
    });
    sim.server().handle("POST", "/qvrmm/agent/input", [](const RecordedRequest&) {
        return FakeReply::json({{"ok", false}}, 404);  // input rides on the frame replies
    });
    sim.server().handle("POST", "/qvrmm/agent/perf", [](const RecordedRequest& rq) {
        auto s = rq.json();
        qvsim::say("remote: performance sample: cpu " + s["cpu"].dump() + "%, memory " + s["mem_used_mb"].dump() + " of " +
                   s["mem_total_mb"].dump() + " MiB, " + std::to_string(s["procs"].size()) + " processes");
        return FakeReply::json({{"ok", true}});
    });
    sim.server().handle("POST", "/qvrmm/agent/files-result", [](const RecordedRequest& rq) {
        auto r = rq.json();
        qvsim::say("remote: file request " + r["req"].dump() + " answered with " +
                   std::to_string(r["result"]["items"].size()) + " roots");
        return FakeReply::json({{"ok", true}});
    });
});

} // namespace
