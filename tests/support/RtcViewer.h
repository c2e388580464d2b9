#pragma once
// A technician's viewer for tests and the provider simulator: GStreamer's webrtcbin offers a
// receive-only VP8 video track plus the "input" and "files" data channels, decodes what the agent
// sends and keeps the "files" replies. It speaks the signalling objects of the remote-support poll:
// candidates as {"candidate", "sdpMid", "sdpMLineIndex"}, the agent's answer as SDP text.
//
// Its ICE agent uses 127.0.0.1 only, and only loopback candidates are handed in or out, so a
// session with it never leaves the machine.
//
//   auto viewer = qvtest::RtcViewer::start(&why);
//   std::string offer = viewer->offer(5).value();   // goes into the live object's "offer"
//   viewer->takeAgentRtc(body["rtc"]);             // the agent's answer and candidates
//   live["b_ice"] = viewer->candidates();
//   viewer->waitUntil([&] { return viewer->framesDecoded() >= 5; }, 10);
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

class RtcViewer {
public:
    // Nothing (and the reason in `why`) when GStreamer's WebRTC elements or the decoder do not load.
    static std::unique_ptr<RtcViewer> start(std::string* why = nullptr);
    ~RtcViewer();
    RtcViewer(const RtcViewer&) = delete;
    RtcViewer& operator=(const RtcViewer&) = delete;

    // The offer's SDP; waits up to `seconds` for it.
    std::optional<std::string> offer(double seconds);
    // The viewer's loopback candidates gathered so far (a cumulative list, as "b_ice" carries it).
    nlohmann::json candidates() const;
    // Applies the "rtc" object of an agent's poll: its "answer" once, then each loopback entry of
    // "ice". Entries that are not loopback candidates are dropped.
    void takeAgentRtc(const nlohmann::json& rtc);

    // Sends one text message on the channel named `label`; false while it is not open.
    bool send(const std::string& label, const std::string& text);
    bool channelOpen(const std::string& label) const;
    // The messages received on the "files" channel, parsed (null where not JSON).
    std::vector<nlohmann::json> filesReplies() const;

    bool connected() const;
    int framesDecoded() const;
    int frameWidth() const;
    int frameHeight() const;

    // Polls `done` every 20 ms until it holds or `seconds` pass; the result of the last poll.
    bool waitUntil(const std::function<bool()>& done, double seconds) const;

    // Whether a candidate line names a loopback address (127.0.0.0/8 or ::1).
    static bool isLoopbackCandidate(const std::string& candidate);

    struct State;

private:
    RtcViewer() = default;
    std::shared_ptr<State> s_;
};

} // namespace qvtest
