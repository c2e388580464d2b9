#pragma once
// The employer's acceptable-use and monitoring notice: polled every 30 minutes, shown in a
// modal window when this user must accept it (at most every 3 hours unless asked for), and
// the acceptance recorded with the service.
//
// Threads: polls, acceptances, stop and review requests run on the serial queue
// "com.quorvell.consent"; the window runs on the main thread; `lock_` guards what both read.
#include "main/Json.h"
#include "platform/Dispatch.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class MacConsent : public std::enable_shared_from_this<MacConsent> {
public:
    struct View {
        bool required = false;
        int64_t version = 0;
        std::string title;
        std::string body;
        bool operator==(const View&) const = default;
    };
    using KeyProvider = std::function<std::optional<std::string>()>;

    static constexpr const char* defaultTitle = "Acceptable Use & Monitoring";

    static MacConsent& shared();
    static std::shared_ptr<MacConsent> make();  // a separate instance (tests)

    // Called on the main queue when `required` of the pending notice changes. Set on the main
    // thread before start().
    void setOnChanged(std::function<void()> cb);
    void start(KeyProvider key);
    void stop();
    View view() const;
    void reviewNow();

private:
    MacConsent();
    void poll();
    void setPending(const View& v);
    void promptIfNeeded(bool force);
    void prompt(const View& v);
    void accept(int64_t version);
    std::string key() const;  // queue only

    std::shared_ptr<platform::Queue> queue_;
    // Queue only.
    KeyProvider keyOf_;
    std::shared_ptr<platform::Timer> timer_;

    mutable std::mutex lock_;
    std::function<void()> onChanged_;
    View pending_;
    bool showing_ = false;
    double lastPrompt_ = -std::numeric_limits<double>::infinity();
};
