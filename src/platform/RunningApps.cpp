// Running applications on Linux: there is no regular application with a bundle to list, so
// the provider lists nothing and reports no launches.
#include "platform/RunningApps.h"
#include "platform/Slot.h"

#include <atomic>

namespace platform {
namespace {

class NoRunningApps : public RunningApps {
public:
    std::vector<RunningApp> list() override { return {}; }
    std::optional<RunningApp> frontmost() override { return std::nullopt; }
    Token observeLaunches(std::function<void(const RunningApp&)>) override { return ++next_; }
    void removeLaunchObserver(Token) override {}
    bool terminate(const RunningApp&) override { return false; }
    bool forceTerminate(const RunningApp&) override { return false; }
    bool isTerminated(const RunningApp&) override { return true; }
    std::optional<CodeSigning> signing(const std::string&) override { return std::nullopt; }

private:
    std::atomic<Token> next_{0};
};

} // namespace

RunningApps& runningApps() {
    return slotOf<RunningApps>().get([] { return makeRealRunningApps(); });
}

std::shared_ptr<RunningApps> setRunningApps(std::shared_ptr<RunningApps> r) {
    return slotOf<RunningApps>().set(std::move(r));
}

std::shared_ptr<RunningApps> makeRealRunningApps() { return std::make_shared<NoRunningApps>(); }

} // namespace platform
