#pragma once
// One WebRTC session with a technician's viewer: answers the viewer's offer, hands out local
// candidates and applies the viewer's, sends one display as a video track, and passes what the
// viewer's "input" and "files" data channels carry to its owner's callbacks.
//
// The owner (the transport loop, on the remote-support queue) calls start, pollRtc,
// applyRemoteIce, switchMonitor, logStats and close; the library's callbacks arrive on its own
// signalling thread; frames arrive on the capture thread. Shared fields sit under `lock_`.
#include "main/Json.h"
#include "platform/Screen.h"
#include "platform/WebRtc.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class RtcSession : public std::enable_shared_from_this<RtcSession> {
public:
    using OnInput = std::function<void(const std::vector<JsonDict>& events)>;
    using OnFiles = std::function<void(RtcSession& session, const JsonDict& message)>;

    static std::shared_ptr<RtcSession> make(std::string sessionId, OnInput onInput, OnFiles onFiles);
    ~RtcSession();

    // Answers the live object's offer; true when the answer is ready within `answerWait` seconds.
    bool start(const JsonDict& live);
    // The "rtc" object of the next signalling request; the answer and the gathered candidates
    // go out in exactly one of them.
    JsonDict pollRtc();
    // The viewer's cumulative candidate list ("b_ice"); only entries not seen before are applied.
    void applyRemoteIce(const JsonDict* list);
    // Sends a reply on the "files" channel; dropped while that channel is not open.
    void replyFiles(const JsonDict& reply);
    // Runs once, whoever calls it first (the owner or the connection-state callback).
    void close();

    // ---- capture and sender tuning ----
    void setQuality(int64_t quality);
    void switchMonitor(int64_t monitor);
    void logStats();

    bool closed() const;
    bool connected() const;
    int64_t monitor() const;
    void setMonitor(int64_t monitor);
    int64_t quality() const;

    // How long start() waits for the answer (real seconds).
    double answerWait = 10;

    // ---- pure pieces, open to tests ----
    // The SDP of an offer: plain text, or the "sdp" string of a JSON object (leading spaces allowed).
    static std::string offerSdp(const std::string& offer);
    static std::vector<platform::IceServer> parseIceServers(const JsonDict* value);
    // The size frames are sent at: the long side capped at 2560, even numbers; nothing when too small.
    static std::optional<std::pair<int, int>> sendSize(int width, int height);
    // The sender's maximum bitrate for a quality setting (0 or less: the default).
    static int64_t maxBitrate(int64_t quality);
    static std::string connectionStateName(int state);
    static std::string iceStateName(int state);

private:
    RtcSession(std::string sessionId, OnInput onInput, OnFiles onFiles);

    void onCandidate(const platform::IceCandidate& c);
    void onConnectionState(int state);
    void onIceGathering(int state);
    void onChannel(const std::shared_ptr<platform::DataChannel>& ch);
    void onMessage(const std::shared_ptr<platform::DataChannel>& ch, const std::string& data);
    void requestCapture();
    void startCapture(uint64_t request, const std::optional<platform::ShareableContent>& content);
    void onFrame(const platform::ImagePtr& frame);
    void configureSender();

    const std::string sessionId_;
    const OnInput onInput_;
    const OnFiles onFiles_;
    platform::WebRtc& factory_;

    mutable std::mutex lock_;  // guards every field below up to the next comment
    std::shared_ptr<platform::PeerConnection> pc_;
    std::shared_ptr<platform::VideoSource> videoSource_;
    std::shared_ptr<platform::CaptureStream> stream_;
    std::shared_ptr<platform::DataChannel> inputChannel_, filesChannel_;
    std::optional<std::string> answerSdp_;
    std::vector<JsonDict> localIce_;
    int64_t appliedRemoteIce_ = 0;
    bool closed_ = false;
    bool connected_ = false;
    int64_t localHost_ = 0, localSrflx_ = 0, localRelay_ = 0;
    int64_t monitor_ = 0;
    int64_t quality_ = 0;
    int64_t displayCount_ = 0;
    uint64_t captureRequest_ = 0;  // a newer request (or close) supersedes an older one

    std::mutex senderLock_;  // a sender's parameters are read and written back as one step
    std::mutex frameLock_;   // held while a frame goes into the source; close() waits for it
};
