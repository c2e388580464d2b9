// WebRTC over GStreamer's webrtcbin: not offered yet, so sessions take the tile transport.
#include "platform/WebRtc.h"

namespace platform {

namespace {

class Unavailable : public WebRtc {
public:
    bool available() override { return false; }
    std::shared_ptr<PeerConnection> makePeerConnection(const RtcConfiguration&, PeerObserver) override { return nullptr; }
    std::shared_ptr<VideoSource> makeVideoSource() override { return nullptr; }
};

} // namespace

std::shared_ptr<WebRtc> makeGstWebRtc() { return std::make_shared<Unavailable>(); }

} // namespace platform
