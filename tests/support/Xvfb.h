#pragma once
// A private X server for tests: Xvfb on a display number it picks itself (-displayfd), so tests
// can run side by side. Stopped (and reaped) when the object goes; it also dies with the test
// process.
//
//   auto x = XvfbServer::start(1600, 600);
//   if (!x) GTEST_SKIP() << "Xvfb is not available";
//   x->setMonitors({{"LEFT", 0, 0, 800, 600, false}, {"RIGHT", 800, 0, 800, 600, true}});
//   auto screen = platform::makeX11Screen(x->display());
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

class XvfbServer {
public:
    struct MonitorLayout {
        std::string name;
        int x = 0, y = 0, width = 0, height = 0;
        bool primary = false;
    };

    // Nothing when Xvfb cannot be started within a few seconds.
    static std::unique_ptr<XvfbServer> start(int width, int height);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }  // ":N"
    int pid() const { return pid_; }  // the server's, while it runs
    // Replaces the server's monitors with these (XRandR); false on failure. The server lists the
    // primary one first.
    bool setMonitors(const std::vector<MonitorLayout>& monitors);
    // Ends the server now (the display stops answering).
    void kill();

private:
    XvfbServer() = default;
    int pid_ = -1;
    std::string display_;
};

} // namespace qvtest
