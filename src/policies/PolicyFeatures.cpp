#include "policies/PolicyFeatures.h"

#include "policies/MacConsent.h"
#include "policies/MacScreenTime.h"
#include "policies/MacTrayLock.h"

namespace policies {
namespace {

class SharedTrayLock : public TrayLockFeature {
public:
    void start(TrayKeyProvider key) override { MacTrayLock::shared().start(std::move(key)); }
    void requestSignOut(std::function<void()> then) override { MacTrayLock::shared().requestSignOut(std::move(then)); }
    void requestQuit() override { MacTrayLock::shared().requestQuit(); }
    void reset() override { MacTrayLock::shared().reset(); }
    platform::TerminateReply shouldTerminate() override { return MacTrayLock::shared().shouldTerminate(); }
    void markCleanExit() override { MacTrayLock::shared().markCleanExit(); }
    void allowTermination() override { MacTrayLock::shared().allowTermination(); }
};

ScreenTimeFeature::View toTray(const MacScreenTime::View& v) {
    ScreenTimeFeature::View t;
    t.enabled = v.enabled;
    t.state = v.state;
    t.message = v.message;
    t.requestPending = v.requestPending;
    t.filteringActive = v.filteringActive;
    t.minutesLeft = v.minutesLeft;
    t.allowedUntil = v.allowedUntil;
    return t;
}

class SharedScreenTime : public ScreenTimeFeature {
public:
    void setFilteringActive(std::function<bool()> cb) override { st().setFilteringActive(std::move(cb)); }
    void setOnChanged(std::function<void()> cb) override { st().setOnChanged(std::move(cb)); }
    void setOnNotify(NotifyCallback cb) override { st().setOnNotify(std::move(cb)); }
    void setOnTimesUp(std::function<void(const View&)> cb) override {
        if (!cb) {
            st().setOnTimesUp({});
            return;
        }
        st().setOnTimesUp([cb](const MacScreenTime::View& v) { cb(toTray(v)); });
    }
    void start(TrayKeyProvider key) override { st().start(std::move(key)); }
    void stop() override { st().stop(); }
    View view() const override { return toTray(MacScreenTime::shared().view()); }
    std::string menuLine(const View& view) const override {
        MacScreenTime::View v;
        v.enabled = view.enabled;
        v.state = view.state;
        v.minutesLeft = view.minutesLeft;
        v.allowedUntil = view.allowedUntil;
        return MacScreenTime::menuLine(v);
    }
    void askForMore(int minutes, const std::string& reason, AskCallback done) override {
        st().askForMore(minutes, reason, std::move(done));
    }

private:
    static MacScreenTime& st() { return MacScreenTime::shared(); }
};

class SharedConsent : public ConsentFeature {
public:
    void setOnChanged(std::function<void()> cb) override { MacConsent::shared().setOnChanged(std::move(cb)); }
    void start(TrayKeyProvider key) override { MacConsent::shared().start(std::move(key)); }
    void stop() override { MacConsent::shared().stop(); }
    bool required() const override { return MacConsent::shared().view().required; }
    void reviewNow() override { MacConsent::shared().reviewNow(); }
};

} // namespace

std::shared_ptr<TrayLockFeature> trayLockFeature() { return std::make_shared<SharedTrayLock>(); }
std::shared_ptr<ScreenTimeFeature> screenTimeFeature() { return std::make_shared<SharedScreenTime>(); }
std::shared_ptr<ConsentFeature> consentFeature() { return std::make_shared<SharedConsent>(); }

} // namespace policies
