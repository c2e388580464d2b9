#pragma once
// The device features that the tray starts with its key provider and wires back into itself.
// Each is reached through a small interface; a feature that has not been built into this
// program yet is the do-nothing base class, so its hand-off simply does nothing. Tests hand the
// controller recording twins.
#include "platform/Ui.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Returns the current tray key, or nothing. Called on the features' own queues.
using TrayKeyProvider = std::function<std::optional<std::string>()>;

class RmmFeature {
public:
    using TextCallback = std::function<void(const std::string&)>;
    using UserMessageCallback = std::function<void(const std::string& title, const std::string& body, bool critical,
                                                   const std::string& key, int64_t id, const std::string& severity,
                                                   bool ack)>;
    virtual ~RmmFeature() = default;
    virtual void setOnSgnMissing(TextCallback) {}
    virtual void setOnCompliance(TextCallback) {}
    virtual void setOnChanged(std::function<void()>) {}
    virtual void setOnUserMessage(UserMessageCallback) {}
    virtual void start(TrayKeyProvider) {}
    virtual void stop() {}
    virtual void checkinNow() {}
    virtual std::string complianceState() const { return ""; }
    virtual std::string webfilterState() const { return "unknown"; }
    virtual bool sgnMissing() const { return false; }
};

class TrayLockFeature {
public:
    virtual ~TrayLockFeature() = default;
    virtual void start(TrayKeyProvider) {}
    // Runs `then` on the main queue once the lock allows the sign-out; without a lock in
    // force that is at once.
    virtual void requestSignOut(std::function<void()> then);
    virtual void requestQuit();
    virtual void reset() {}
    virtual platform::TerminateReply shouldTerminate() { return platform::TerminateReply::Now; }
    virtual void markCleanExit() {}
};

class RemoteFeature {
public:
    virtual ~RemoteFeature() = default;
    virtual void start(TrayKeyProvider) {}
};

class ScreenTimeFeature {
public:
    struct View {
        bool enabled = false;
        std::string state = "ok";
        std::string message;
        bool requestPending = false;
        bool filteringActive = false;
        bool blocks() const { return state == "over" || state == "outside_hours"; }
    };
    using NotifyCallback = std::function<void(const std::string& id, const std::string& title, const std::string& body)>;
    virtual ~ScreenTimeFeature() = default;
    virtual void setFilteringActive(std::function<bool()>) {}
    virtual void setOnChanged(std::function<void()>) {}
    virtual void setOnNotify(NotifyCallback) {}
    virtual void setOnTimesUp(std::function<void(const View&)>) {}
    virtual void start(TrayKeyProvider) {}
    virtual void stop() {}
    virtual View view() const { return {}; }
};

class ConsentFeature {
public:
    virtual ~ConsentFeature() = default;
    virtual void setOnChanged(std::function<void()>) {}
    virtual void start(TrayKeyProvider) {}
    virtual void stop() {}
    virtual bool required() const { return false; }
};

// The conversation windows the tray keeps (team chat, assistant).
class ConversationsFeature {
public:
    virtual ~ConversationsFeature() = default;
    virtual bool chatWindowVisible() const { return false; }
    // Closes and releases both windows.
    virtual void closeAll() {}
};

// The web-filter pause and the captive-portal release, read by the screen-time wiring.
class WebfilterFeature {
public:
    virtual ~WebfilterFeature() = default;
    virtual bool isPaused() const { return false; }
    virtual bool isReleased() const { return false; }
};

struct TrayFeatures {
    std::shared_ptr<RmmFeature> rmm = std::make_shared<RmmFeature>();
    std::shared_ptr<TrayLockFeature> trayLock = std::make_shared<TrayLockFeature>();
    std::shared_ptr<RemoteFeature> remote = std::make_shared<RemoteFeature>();
    std::shared_ptr<ScreenTimeFeature> screenTime = std::make_shared<ScreenTimeFeature>();
    std::shared_ptr<ConsentFeature> consent = std::make_shared<ConsentFeature>();
    std::shared_ptr<ConversationsFeature> conversations = std::make_shared<ConversationsFeature>();
    std::shared_ptr<WebfilterFeature> webfilter = std::make_shared<WebfilterFeature>();

    // What this program carries: the RMM agent, and the do-nothing rest until each lands.
    static TrayFeatures shipped();
};
