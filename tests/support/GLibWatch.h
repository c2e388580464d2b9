#pragma once
// Test helpers that reach GLib directly: a warning logged the way the libraries log theirs, and
// a watch on the ICE agents (libnice) of this process as they gather candidates.
#include <memory>
#include <string>

namespace qvtest {

// Logs `text` as a GLib warning of `domain`, as GStreamer's plugins log theirs.
void logGLibWarning(const std::string& domain, const std::string& text);

// Counts, from its creation on, the candidates that the process's ICE agents (the agent's and
// the viewer's) gather, and how many of them an agent with UPnP port mapping switched on
// gathered. Needs the WebRTC elements loaded (after RtcViewer::start); counts nothing otherwise.
class IceAgentWatch {
public:
    IceAgentWatch();
    ~IceAgentWatch();
    IceAgentWatch(const IceAgentWatch&) = delete;
    IceAgentWatch& operator=(const IceAgentWatch&) = delete;
    bool watching() const;
    int candidates() const;
    int withUpnp() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace qvtest
