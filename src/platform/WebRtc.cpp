// The process's WebRTC implementation.
#include "platform/WebRtc.h"

#include "platform/Slot.h"

namespace platform {

WebRtc& webRtc() { return slotOf<WebRtc>().get(makeGstWebRtc); }

std::shared_ptr<WebRtc> setWebRtc(std::shared_ptr<WebRtc> w) { return slotOf<WebRtc>().set(std::move(w)); }

} // namespace platform
