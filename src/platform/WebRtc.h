#pragma once
// A WebRTC peer connection that answers a remote offer, sends one video track of captured frames
// and takes data channels that the remote side opens. The Linux implementation is GStreamer's
// webrtcbin (VP8); tests install a fake (tests/support/FakeWebRtc.h).
//
// Every callback of a peer connection or a data channel arrives on the library's own signalling
// thread(s), never on the caller's; completion handlers may also run before the call returns.
#include "platform/Screen.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username, credential;
    bool operator==(const IceServer&) const = default;
};

struct IceCandidate {
    std::string candidate;  // the candidate line ("candidate:1 1 UDP …")
    std::optional<std::string> sdpMid;
    int32_t sdpMLineIndex = 0;
    bool operator==(const IceCandidate&) const = default;
};

// Numbered as the peer-connection states of the WebRTC API.
enum class PeerState : int { New = 0, Connecting = 1, Connected = 2, Disconnected = 3, Failed = 4, Closed = 5 };
// ICE connection states: new 0, checking 1, connected 2, completed 3, failed 4, disconnected 5,
// closed 6. Gathering: new 0, gathering 1, complete 2.

struct RtcConfiguration {
    std::vector<IceServer> iceServers;  // unified plan, nothing else changed
};

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual std::string label() const = 0;
    virtual bool isOpen() const = 0;
    // Sends one text message; false when it could not go out.
    virtual bool sendText(const std::string& text) = 0;
    virtual void close() = 0;
};

// What the peer connection reports; each on the signalling thread.
struct PeerObserver {
    std::function<void(const IceCandidate&)> onIceCandidate;
    std::function<void(int state)> onConnectionState;  // PeerState values
    std::function<void(int state)> onIceConnectionState;
    std::function<void(int state)> onIceGatheringState;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;  // opened by the remote side
    // A message on a channel, text and binary alike, as bytes.
    std::function<void(std::shared_ptr<DataChannel>, const std::string& data)> onMessage;
};

// Takes captured frames and sends them at the adapted size; scaling is the source's work.
class VideoSource {
public:
    virtual ~VideoSource() = default;
    // Frames go out at this size (even numbers), at most `fps` a second.
    virtual void adaptOutputFormat(int width, int height, int fps) = 0;
    virtual void pushFrame(const ImagePtr& frame, int64_t timestampNs) = 0;
};

// 2 keeps the resolution and drops frames when the bitrate is short.
inline constexpr int kMaintainResolution = 2;

struct RtpEncoding {
    std::optional<int64_t> maxBitrateBps, minBitrateBps;
    std::optional<double> maxFramerate;
};

struct RtpParameters {
    int degradationPreference = 0;
    std::vector<RtpEncoding> encodings;
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    virtual std::string kind() const = 0;  // "video", "audio"
    virtual bool hasTrack() const = 0;
    virtual RtpParameters parameters() = 0;
    // False when the library refused them.
    virtual bool setParameters(const RtpParameters& p) = 0;
};

using DescriptionDone = std::function<void(const std::optional<std::string>& error)>;
using AnswerDone = std::function<void(const std::optional<std::string>& sdp, const std::optional<std::string>& error)>;

class PeerConnection {
public:
    virtual ~PeerConnection() = default;
    virtual void setRemoteOffer(const std::string& sdp, DescriptionDone done) = 0;
    // Adds the video track of `source` under one stream id.
    virtual void addVideoTrack(std::shared_ptr<VideoSource> source, const std::string& trackId,
                               const std::string& streamId) = 0;
    virtual void createAnswer(AnswerDone done) = 0;
    virtual void setLocalAnswer(const std::string& sdp, DescriptionDone done) = 0;
    virtual void addIceCandidate(const IceCandidate& candidate) = 0;
    virtual std::vector<std::shared_ptr<RtpSender>> senders() = 0;
    // The statistics report: one JSON object per entry, with "type" and the standard member
    // names ("kind", "framesSent", "framesEncoded", "bytesSent", "targetBitrate" …). `done` runs on a
    // library thread.
    virtual void statistics(std::function<void(std::vector<nlohmann::json>)> done) = 0;
    // Idempotent; no callback of the connection runs once it returns.
    virtual void close() = 0;
};

class WebRtc {
public:
    virtual ~WebRtc() = default;
    // Whether this platform can run a WebRTC session at all (the library and its codecs load).
    virtual bool available() = 0;
    // Nothing when no peer connection can be made.
    virtual std::shared_ptr<PeerConnection> makePeerConnection(const RtcConfiguration& config,
                                                               PeerObserver observer) = 0;
    virtual std::shared_ptr<VideoSource> makeVideoSource() = 0;
};

WebRtc& webRtc();
// Installs another implementation (tests); returns the previous one.
std::shared_ptr<WebRtc> setWebRtc(std::shared_ptr<WebRtc> w);
// The GStreamer implementation.
std::shared_ptr<WebRtc> makeGstWebRtc();

} // namespace platform
