// The tray's side of the composition: the real component behind each of its features.
#include "app/Composition.h"

#include "conversations/Conversations.h"
#include "inventory/MacShots.h"
#include "policies/PolicyFeatures.h"
#include "policies/MacVpn.h"
#include "remote/MacRemote.h"
#include "remote/PermissionsWindow.h"
#include "rmm/Rmm.h"
#include "selfhelp/SelfHelpFeatures.h"
#include "selfhelp/SecurityDetails.h"
#include "tray/Fixes.h"
#include "webfilter/WebfilterFeatures.h"

namespace {

// The program's RMM agent.
class AgentFeature : public RmmFeature {
public:
    explicit AgentFeature(std::shared_ptr<Rmm> agent) : agent_(std::move(agent)) {}
    void setOnSgnMissing(TextCallback cb) override { agent_->setOnSgnMissing(std::move(cb)); }
    void setOnCompliance(TextCallback cb) override { agent_->setOnCompliance(std::move(cb)); }
    void setOnChanged(std::function<void()> cb) override { agent_->setOnChanged(std::move(cb)); }
    void setOnUserMessage(UserMessageCallback cb) override { agent_->setOnUserMessage(std::move(cb)); }
    void start(TrayKeyProvider key) override { agent_->start(std::move(key)); }
    void stop() override { agent_->stop(); }
    void checkinNow() override { agent_->checkinNow(); }
    std::string complianceState() const override { return agent_->complianceState(); }
    std::string webfilterState() const override { return agent_->webfilterState(); }
    bool sgnMissing() const override { return agent_->state().sgnMissing; }
    View view() const override {
        Rmm::State s = agent_->state();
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
    std::string installDnsForwarder() override { return agent_->installDnsForwarder(); }

private:
    std::shared_ptr<Rmm> agent_;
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

// What the Security Centre reads of the agent and its hand-offs.
SecurityDetails::Sources securityCentreSources(const std::shared_ptr<Rmm>& agent) {
    SecurityDetails::Sources s;
    s.state = [agent] { return agent->state(); };
    s.webfilterPaused = [agent] { return agent->handoffs().webfilter->userPaused(); };
    s.webfilterRemaining = [agent] { return agent->handoffs().webfilter->pauseRemainingLabel(); };
    s.vpn = [agent] { return agent->handoffs().policies->vpnView(); };
    s.lanztCard = [agent] { return agent->handoffs().policies->lanztCardStatus(); };
    s.explain = [agent](const std::string& title, const std::string& status) { return agent->explain(title, status); };
    return s;
}

} // namespace

namespace app {

TrayFeatures shippedFeatures(std::shared_ptr<Rmm> agent) {
    TrayFeatures f;
    f.rmm = std::make_shared<AgentFeature>(agent);
    f.trayLock = policies::trayLockFeature();
    f.screenTime = policies::screenTimeFeature();
    f.consent = policies::consentFeature();
    f.shots = std::make_shared<SharedShots>();
    f.vpn = std::make_shared<SharedVpn>();
    f.conversations = std::make_shared<Conversations>();
    f.remote = std::make_shared<SharedRemote>();
    f.permissions = std::make_shared<SharedPermissions>();
    selfhelp::ship(f, securityCentreSources(agent));
    webfilter::ship(f);
    f.fixes = std::make_shared<fixes::Engine>();
    return f;
}

} // namespace app
