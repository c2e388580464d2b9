#pragma once
// The workspace's running applications: the ordered list, the frontmost one, launch events,
// termination (polite and forced) and the code-signing facts of an application's code.
//
// Linux has no equivalent of a regular application with a bundle: the real provider here
// lists nothing, reports no launches and no frontmost application, and finds no signature.
// Tests install FakeRunningApps (tests/support), which scripts applications.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct RunningApp {
    int pid = 0;
    // Tells this process apart from a later one that reuses its pid (the provider's own value,
    // e.g. the start time); 0 when unknown.
    uint64_t instance = 0;
    bool regular = false;  // the regular activation policy: an ordinary application
    std::string bundleId;  // "" when it has none
    std::optional<std::string> name;            // the localised application name
    std::optional<std::string> bundlePath;      // the bundle's file path
    std::optional<std::string> executablePath;  // the executable's file path
};

// What the code-signing services say about the code at a path.
struct CodeSigning {
    std::optional<std::string> teamId;
    // The common name of each certificate of the chain, in chain order; nothing where a
    // certificate's name cannot be read.
    std::vector<std::optional<std::string>> certificateNames;
};

class RunningApps {
public:
    virtual ~RunningApps() = default;
    using Token = unsigned long;

    // Every running application, in the workspace's order.
    virtual std::vector<RunningApp> list() = 0;
    // The application that receives key events, nothing when none is known.
    virtual std::optional<RunningApp> frontmost() = 0;
    // `handler` runs on the main queue for every application launched from now on.
    virtual Token observeLaunches(std::function<void(const RunningApp&)> handler) = 0;
    virtual void removeLaunchObserver(Token token) = 0;
    // Asks the application to quit; it may refuse or take its time. False when it could not
    // be asked (already gone).
    virtual bool terminate(const RunningApp& app) = 0;
    // Ends it without asking. Never signals a later process that reuses the pid.
    virtual bool forceTerminate(const RunningApp& app) = 0;
    virtual bool isTerminated(const RunningApp& app) = 0;
    // The signing facts of the code at `path`; nothing when no static code object can be made
    // for it or it carries no signing information.
    virtual std::optional<CodeSigning> signing(const std::string& path) = 0;
};

RunningApps& runningApps();
std::shared_ptr<RunningApps> setRunningApps(std::shared_ptr<RunningApps> r);
std::shared_ptr<RunningApps> makeRealRunningApps();

} // namespace platform
