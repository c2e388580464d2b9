// The hand-offs of the shipped agent: every component that has landed plugs in here.
#include "main/Json.h"
#include "policies/LanZeroTrust.h"
#include "policies/MacVpn.h"
#include "rmm/Jobs.h"
#include "rmm/MacScreenShare.h"
#include "rmm/Rmm.h"
#include "rmm/RmmCollectors.h"
#include "rmm/RmmWebfilter.h"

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

} // namespace

Handoffs shippedHandoffs() {
    Handoffs h;
    h.jobs = Jobs::link();
    h.webfilter = std::make_shared<WebfilterRoute>(WebfilterRoute::real());
    h.policies = std::make_shared<ShippedPolicies>();
    // The collectors poll the VPN through the agent's policy link.
    auto calls = Collectors::real();
    std::shared_ptr<PolicyLink> policies = h.policies;
    calls.vpnPoll = [policies](const std::string& key) { policies->pollVpn(key); };
    h.collectors = std::make_shared<Collectors>(std::move(calls));
    return h;
}

} // namespace rmm
