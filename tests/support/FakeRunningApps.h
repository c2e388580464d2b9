#pragma once
// Scripted running applications; installs itself as platform::runningApps() for its lifetime.
//
//     auto apps = FakeRunningApps::install();
//     int pid = apps->add({.regular = true, .bundleId = "com.example.game", .name = "Game"});
//     apps->setQuitsWhenAsked(pid, false);       // ignores the polite request
//     apps->launch({...});                       // listed, and launch observers run on the main queue
//     EXPECT_EQ(apps->terminateRequests(), std::vector<int>{pid});
#include "platform/RunningApps.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

class FakeRunningApps : public platform::RunningApps, public std::enable_shared_from_this<FakeRunningApps> {
public:
    static std::shared_ptr<FakeRunningApps> install();
    ~FakeRunningApps() override;

    // Adds a running application (pid 0: one is assigned) and returns its pid. It quits
    // when asked unless setQuitsWhenAsked(pid, false).
    int add(platform::RunningApp app);
    // add() and a launch event to every observer (queued on the main queue).
    int launch(platform::RunningApp app);
    // The application quits by itself.
    void quit(int pid);
    void setQuitsWhenAsked(int pid, bool quits);
    void setFrontmost(int pid);  // 0: none
    void setSigning(const std::string& path, std::optional<platform::CodeSigning> signing);

    std::vector<int> terminateRequests() const;  // polite requests, in order
    std::vector<int> forcedTerminations() const;
    std::vector<std::string> signingLookups() const;  // paths asked for, in order
    size_t launchObservers() const;
    bool running(int pid) const;

    // platform::RunningApps
    std::vector<platform::RunningApp> list() override;
    std::optional<platform::RunningApp> frontmost() override;
    Token observeLaunches(std::function<void(const platform::RunningApp&)> handler) override;
    void removeLaunchObserver(Token token) override;
    bool terminate(const platform::RunningApp& app) override;
    bool forceTerminate(const platform::RunningApp& app) override;
    bool isTerminated(const platform::RunningApp& app) override;
    std::optional<platform::CodeSigning> signing(const std::string& path) override;

private:
    FakeRunningApps() = default;
    struct Entry {
        platform::RunningApp app;
        bool quitsWhenAsked = true;
    };
    bool liveLocked(const platform::RunningApp& app) const;

    mutable std::mutex lock_;
    std::shared_ptr<platform::RunningApps> previous_;
    std::vector<Entry> apps_;
    int nextPid_ = 5000;
    uint64_t nextInstance_ = 1;
    int frontmost_ = 0;
    std::map<std::string, std::optional<platform::CodeSigning>> signing_;
    std::map<Token, std::function<void(const platform::RunningApp&)>> observers_;
    Token nextToken_ = 0;
    std::vector<int> terminateRequests_, forced_;
    std::vector<std::string> lookups_;
};

} // namespace qvtest
