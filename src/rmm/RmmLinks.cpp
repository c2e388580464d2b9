// The hand-offs of the shipped agent: every component that has landed plugs in here.
#include "main/Json.h"
#include "policies/LanZeroTrust.h"
#include "rmm/Jobs.h"
#include "rmm/MacScreenShare.h"
#include "rmm/Rmm.h"
#include "policies/MacVpn.h"

namespace rmm {
namespace {

// The device policies: LAN zero trust and the VPN.
class ShippedPolicies : public LanZeroTrust::Link {
public:
    void applyCloudFirewall(bool connect, const std::string& tunnel) override {
        MacVpn::shared().applyCloudFirewall(connect, tunnel);
    }
    VpnView vpnView() override {
        const MacVpn::View v = MacVpn::shared().view();
        return {v.assigned, v.name, v.state, v.until, v.uptime, v.armed};
    }
    void pollVpn(const std::string& key) override { MacVpn::shared().poll(key); }
};

// What follows the jobs on an answered check-in: the VPN's poll, then Screen Sharing.
class ShippedCollectors : public CollectorLink {
public:
    explicit ShippedCollectors(std::shared_ptr<PolicyLink> policies) : policies_(std::move(policies)) {}
    void run(const JsonDict& reply, const std::string& key) override {
        policies_->pollVpn(key);
        auto vnc = Json::obj(reply, "vnc");
        MacScreenShare::shared().apply(vnc ? Json::asBool(*vnc, "enabled") : false, key);
    }

private:
    std::shared_ptr<PolicyLink> policies_;
};

} // namespace

Handoffs shippedHandoffs() {
    Handoffs h;
    h.jobs = Jobs::link();
    h.policies = std::make_shared<ShippedPolicies>();
    h.collectors = std::make_shared<ShippedCollectors>(h.policies);
    return h;
}

} // namespace rmm
