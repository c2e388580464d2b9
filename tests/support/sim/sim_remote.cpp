// Remote support in the simulator: a technician asks for consent, then a tile session runs for
// fifteen frames (whole pictures, asked for in every reply), asks for a performance sample and
// the file roots, and stops.
//
// The headless interface answers the consent alert with "Deny"; the simulator then starts the
// session anyway, as a server that allows unattended access would, so that the tile transport
// shows. Without a display (no DISPLAY) the Mac reports that Screen Recording is missing.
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
};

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
        if (state->sessionOver) return FakeReply::json({{"ok", true}});
        if (n < 3) return FakeReply::json({{"ok", true}});
        if (state->decision.empty()) {
            if (n == 3) qvsim::say("remote: a technician asks to connect: consent request sim-1");
            return FakeReply::json({{"ok", true}, {"consent", {{"id", "sim-1"}, {"tech", "Sam Simulator"}}}});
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
