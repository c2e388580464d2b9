#pragma once
// "Why can't I reach this?": a name lookup, a ping, the secure port and an HTTPS request for
// one typed address, stopping at the first step that rules out the rest.
#include "selfhelp/ToolWindow.h"

#include <string>
#include <vector>

namespace Reachability {

struct Step {
    std::string name;
    bool ok = false;
    std::string detail;
    bool operator==(const Step&) const = default;
};

// The host name in a typed address or URL; may be empty.
std::string host(const std::string& from);
// One to four steps. Blocks while the tools run: call it off the main thread.
std::vector<Step> test(const std::string& input);

} // namespace Reachability

class ReachabilityWindow : public selfhelp::ToolWindow {
public:
    static std::shared_ptr<ReachabilityWindow> create();
    void testAction();
    void copyAction();
    const std::string& lastReport() const { return lastReport_; }

private:
    ReachabilityWindow();
    std::shared_ptr<platform::TextField> input_;
    std::shared_ptr<platform::Button> testButton_;
    std::string lastReport_;
};
