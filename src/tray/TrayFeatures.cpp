#include "tray/TrayFeatures.h"

#include "platform/Dispatch.h"
#include "policies/PolicyFeatures.h"
#include "rmm/Rmm.h"

void TrayLockFeature::requestSignOut(std::function<void()> then) {
    if (then) platform::dispatch().main().async(std::move(then));
}

void TrayLockFeature::requestQuit() { platform::ui().terminate(); }

namespace {

// The process's RMM agent.
class SharedRmm : public RmmFeature {
public:
    void setOnSgnMissing(TextCallback cb) override { Rmm::shared().setOnSgnMissing(std::move(cb)); }
    void setOnCompliance(TextCallback cb) override { Rmm::shared().setOnCompliance(std::move(cb)); }
    void setOnChanged(std::function<void()> cb) override { Rmm::shared().setOnChanged(std::move(cb)); }
    void setOnUserMessage(UserMessageCallback cb) override { Rmm::shared().setOnUserMessage(std::move(cb)); }
    void start(TrayKeyProvider key) override { Rmm::shared().start(std::move(key)); }
    void stop() override { Rmm::shared().stop(); }
    void checkinNow() override { Rmm::shared().checkinNow(); }
    std::string complianceState() const override { return Rmm::shared().complianceState(); }
    std::string webfilterState() const override { return Rmm::shared().webfilterState(); }
    bool sgnMissing() const override { return Rmm::shared().state().sgnMissing; }
};

} // namespace

TrayFeatures TrayFeatures::shipped() {
    TrayFeatures f;
    f.rmm = std::make_shared<SharedRmm>();
    f.trayLock = policies::trayLockFeature();
    f.screenTime = policies::screenTimeFeature();
    f.consent = policies::consentFeature();
    return f;
}
