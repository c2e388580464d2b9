// Remote support in the simulator: a technician asks for consent, then a tile session runs for
// fifteen frames (whole pictures, asked for in every reply), asks for a performance sample and
// the file roots, and stops. Then a WebRTC session: the simulator's own viewer (support/RtcViewer)
// makes the offer, signals through the poll (loopback candidates only), decodes the video, asks
// for the pasteboard and a lower quality on the "files" channel, and stops after a few seconds.
//
// The headless interface answers the consent alert with "Deny"; the simulator then starts the
// session anyway, as a server that allows unattended access would, so that the tile transport
// shows. Without a display (no DISPLAY) the Mac reports that Screen Recording is missing.
//
// For the footprint benchmark, QV_SIM_REMOTE_SESSIONS=N runs N such pairs (a tile session, then a
// WebRTC session), and QV_SIM_REMOTE_GAP=S waits S seconds after the first poll and after each
// session before the next one starts; each session's end is logged as "… session K of N over".
#include "support/RtcViewer.h"
#include "support/TileViewer.h"
#include "support/sim/Sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

struct RemoteSim {
    std::mutex m;
    // Repeated sessions: the pair being run (1-based), how many, and the pause between sessions.
    int round = 1, rounds = 1;
    double gap = 0;
    std::chrono::steady_clock::time_point resumeAt{};
    int polls = 0;
    int frames = 0;
    std::string decision;  // "" until the user answered
    bool consentAsked = false;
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

// The pair's tile session is "sim-session-1", its WebRTC session "sim-session-2", the next pair's
// "sim-session-3" and "sim-session-4", and so on.
std::string tileSession(const RemoteSim& st) { return "sim-session-" + std::to_string(2 * st.round - 1); }
std::string rtcSession(const RemoteSim& st) { return "sim-session-" + std::to_string(2 * st.round); }

bool repeating(const RemoteSim& st) { return st.rounds > 1 || st.gap > 0; }

// The next session waits for the gap.
void pause(RemoteSim& st) {
    st.resumeAt = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(st.gap));
}

void sessionEnded(RemoteSim& st, const char* kind) {
    pause(st);
    if (repeating(st))
        qvsim::say(std::string("remote: ") + kind + " session " + std::to_string(st.round) + " of " +
                   std::to_string(st.rounds) + " over");
}

// Starts the next pair once the last one is over; false when there is none.
bool nextRound(RemoteSim& st) {
    if (st.round >= st.rounds) return false;
    ++st.round;
    st.frames = 0;
    st.sessionOver = false;
    st.viewer.reset();
    st.rtcTried = st.rtcOver = st.rtcConnected = st.filesAsked = false;
    st.rtcTurns = st.connectedTurns = 0;
    st.framelessPolls = 0;
    st.repliesShown = 0;
    return true;
}

double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return end && *end == '\0' && d >= 0 ? d : fallback;
}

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
    nlohmann::json live = {{"id", rtcSession(st)}, {"b_ice", v.candidates()}};
    if (st.connectedTurns >= 10 || (!st.rtcConnected && st.rtcTurns >= 20)) {
        live["stop"] = true;
        st.rtcOver = true;
        qvsim::say(std::string("rtc viewer: the technician ends the WebRTC session (") +
                   (st.rtcConnected ? "connected, " + rtcFrames(v) : "never connected") + ")");
        sessionEnded(st, "WebRTC");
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
         {"live", {{"id", rtcSession(st)}, {"mode", "webrtc"}, {"offer", *offer}, {"b_ice", st.viewer->candidates()}}}});
}

qvsim::Feature remote("remote", [](qvsim::Sim& sim) {
    auto state = std::make_shared<RemoteSim>();
    state->rounds = std::max(1, static_cast<int>(envNumber("QV_SIM_REMOTE_SESSIONS", 1)));
    state->gap = envNumber("QV_SIM_REMOTE_GAP", 0);
    const nlohmann::json tile = {{"width", 1280}, {"quality", 80}, {"interval_ms", 1000}, {"tile", 128}};

    sim.server().handle("POST", "/qvrmm/agent/remote", [state, tile](const RecordedRequest& rq) {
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
        if (n == 1) {
            qvsim::say("remote: first poll from the Mac (later polls not logged)");
            pause(*state);  // the first session, too, waits for the gap
        }
        if (body.contains("rtc") && body["rtc"].is_object()) return rtcTurn(*state, body["rtc"]);
        if (state->rtcOver) state->viewer.reset();
        if (std::chrono::steady_clock::now() < state->resumeAt) return FakeReply::json({{"ok", true}});
        auto liveTile = [&] {
            nlohmann::json live = tile;
            live["id"] = tileSession(*state);
            return FakeReply::json({{"ok", true}, {"live", live}});
        };
        if (state->sessionOver) {
            if (!state->rtcTried) return rtcOffer(*state);
            // A poll without signalling: the session is over, or the Mac took another path.
            if (state->viewer && !state->rtcOver) {
                qvsim::say("rtc viewer: the Mac did not take the WebRTC session");
                sessionEnded(*state, "WebRTC");
            }
            state->rtcOver = true;
            state->viewer.reset();
            if (state->decision.empty() || !nextRound(*state)) return FakeReply::json({{"ok", true}});
            return liveTile();
        }
        if (n < 3) return FakeReply::json({{"ok", true}});
        if (state->decision.empty()) {
            if (!state->consentAsked) qvsim::say("remote: a technician asks to connect: consent request sim-1");
            state->consentAsked = true;
            return FakeReply::json({{"ok", true}, {"consent", {{"id", "sim-1"}, {"tech", "Sam Simulator"}}}});
        }
        // A Mac that cannot capture (no display) polls again instead of sending frames.
        if (state->frames == 0 && ++state->framelessPolls > 5) {
            qvsim::say("remote: no frame after five tries; the technician gives up on the tile session");
            state->sessionOver = true;
            sessionEnded(*state, "tile");
            return FakeReply::json({{"ok", true}});
        }
        return liveTile();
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
            if (!state->rtcOver) {
                qvsim::say("rtc viewer: the Mac fell back to the tile transport; ending the session");
                sessionEnded(*state, "WebRTC");
            }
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
            sessionEnded(*state, "tile");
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
