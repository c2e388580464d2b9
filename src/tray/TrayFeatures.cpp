#include "tray/TrayFeatures.h"

#include "conversations/Conversations.h"
#include "inventory/MacShots.h"
#include "platform/Dispatch.h"
#include "policies/PolicyFeatures.h"
#include "policies/MacVpn.h"
#include "remote/MacRemote.h"
#include "remote/PermissionsWindow.h"
#include "rmm/Rmm.h"
#include "selfhelp/SelfHelpFeatures.h"
#include "tray/Fixes.h"
#include "webfilter/WebfilterFeatures.h"

void TrayLockFeature::requestSignOut(std::function<void()> then) {
    if (then) platform::dispatch().main().async(std::move(then));
}

void TrayLockFeature::requestQuit() { platform::ui().terminate(); }

std::string ScreenTimeFeature::menuLine(const View& view) const {
    if (view.state == "over") return "⛔ Time’s up — web pages are blocked";
    if (view.state == "outside_hours") return "🌙 Outside allowed hours — web pages are blocked";
    return "⏳ Screen time: no limit today";
}

void ScreenTimeFeature::askForMore(int, const std::string&, AskCallback done) {
    if (done)
        platform::dispatch().main().async(
            [done] { done(false, "The request could not be sent. Try again in a minute."); });
}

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
    View view() const override {
        Rmm::State s = Rmm::shared().state();
        View v;
        v.sgnMissing = s.sgnMissing;
        v.complianceState = s.complianceState;
        for (const auto& item : s.complianceItems) v.complianceItems.emplace_back(item.label, item.detail);
        v.probeEnabled = s.probeEnabled;
        v.webfilterEnabled = s.webfilterEnabled;
        v.webfilterState = s.webfilterState;
        v.webfilterMayPause = s.webfilterMayPause;
        v.lastCheckin = s.lastCheckin;
        v.lastError = s.lastError;
        return v;
    }
    bool needsDnsForwarder() const override { return Rmm::needsDnsForwarder(); }
    std::string installDnsForwarder() override { return Rmm::shared().installDnsForwarder(); }
};

// Workforce screenshots: isOn() reads an atomic flag, so a menu rebuild never waits.
class SharedShots : public ShotsFeature {
public:
    bool isOn() const override { return MacShots::shared().isOn(); }
    bool hasPermission() const override { return MacShots::hasPermission(); }
    void requestPermission() override { MacShots::requestPermission(); }
};

// The process's VPN client.
class SharedVpn : public VpnFeature {
public:
    View view() const override {
        const MacVpn::View v = MacVpn::shared().menuView();
        return {v.assigned, v.name, v.state, v.until, v.uptime, v.armed};
    }
    std::string connect() override { return MacVpn::shared().connect(); }
    std::string disconnect() override { return MacVpn::shared().disconnect(); }
    std::string snooze(int minutes) override { return MacVpn::shared().snooze(minutes); }
    bool snoozeForPublicWifi() override { return MacVpn::shared().snoozeForPublicWifi(); }
};

// The process's remote-support loop.
class SharedRemote : public RemoteFeature {
public:
    void start(TrayKeyProvider key) override { MacRemote::shared().start(std::move(key)); }
    bool inSession() const override { return MacRemote::shared().inSession(); }
};

// The remote-support permissions guide.
class SharedPermissions : public PermissionsFeature {
public:
    bool allGranted() const override { return PermissionsWindow::allGranted(); }
    void present(const std::optional<std::string>& reason) override { PermissionsWindow::present(reason); }
};

} // namespace

TrayFeatures TrayFeatures::shipped() {
    TrayFeatures f;
    f.rmm = std::make_shared<SharedRmm>();
    f.trayLock = policies::trayLockFeature();
    f.screenTime = policies::screenTimeFeature();
    f.consent = policies::consentFeature();
    f.shots = std::make_shared<SharedShots>();
    f.vpn = std::make_shared<SharedVpn>();
    f.conversations = std::make_shared<Conversations>();
    f.remote = std::make_shared<SharedRemote>();
    f.permissions = std::make_shared<SharedPermissions>();
    selfhelp::ship(f);
    webfilter::ship(f);
    f.fixes = std::make_shared<fixes::Engine>();
    return f;
}
