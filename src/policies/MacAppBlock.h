#pragma once
// Closes the ordinary applications that the screen-time policy blocks, at launch and on a
// 15 s sweep, forces one that is still running 3 s later, and reports each application once
// while the policy stays active.
//
// Threads: apply() runs on the caller's thread (the screen-time queue) with its immediate
// sweep; launches, the 15 s sweep, the delayed force and onBlocked run on the main queue.
// `lock_` guards the policy, the reported set, the signer cache and the callback.
#include "platform/Dispatch.h"
#include "platform/RunningApps.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class MacAppBlock : public std::enable_shared_from_this<MacAppBlock> {
public:
    struct Policy {
        bool configured = false;
        bool active = false;
        bool blockAll = false;
        std::vector<std::string> block;
        std::vector<std::string> allow;
        bool operator==(const Policy&) const = default;
    };

    static MacAppBlock& shared();
    static std::shared_ptr<MacAppBlock> sharedPtr();
    static std::shared_ptr<MacAppBlock> make();  // a separate instance (tests)

    // Called on the main queue with the application's display name.
    void setOnBlocked(std::function<void(const std::string&)> cb);
    void apply(const Policy& policy);
    static bool isSystem(const std::string& path);
    // The launch handler (main queue).
    void appLaunched(const platform::RunningApp& app);

    Policy policy() const;
    bool sweeping() const;  // main thread: the sweep timer and launch observer are in place

private:
    MacAppBlock() = default;
    void enforceAll();
    void startSweep();
    void stopSweep();
    void consider(const platform::RunningApp& app);
    bool blocked(const platform::RunningApp& app, const Policy& p);
    bool matches(const std::vector<std::string>& entries, const std::vector<std::string>& ids,
                 const std::optional<std::string>& location);
    std::vector<std::string> signers(const std::string& path);

    mutable std::mutex lock_;
    Policy policy_;
    std::set<std::string> toasted_;
    std::map<std::string, std::vector<std::string>> signerCache_;
    std::function<void(const std::string&)> onBlocked_;

    // Main thread only.
    std::optional<platform::RunningApps::Token> observing_;
    std::shared_ptr<platform::Timer> sweep_;
};
