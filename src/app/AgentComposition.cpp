// The agent's side of the composition: its hand-offs and the components that read it back.
#include "app/Composition.h"

#include "main/Json.h"
#include "policies/LanZeroTrust.h"
#include "policies/MacVpn.h"
#include "rmm/Jobs.h"
#include "rmm/MacScreenShare.h"
#include "rmm/Rmm.h"
#include "rmm/RmmCollectors.h"
#include "rmm/RmmWebfilter.h"
#include "webfilter/WebfilterPause.h"

namespace app {
namespace {

// The device policies: LAN zero trust and the VPN.
class ShippedPolicies : public LanZeroTrust::Link {
public:
    void applyCloudFirewall(bool connect, const std::string& tunnel) override {
        MacVpn::shared().applyCloudFirewall(connect, tunnel);
    }
    rmm::VpnView vpnView() override {
        const MacVpn::View v = MacVpn::shared().view();
        return {v.assigned, v.name, v.state, v.until, v.uptime, v.armed};
    }
    void pollVpn(const std::string& key) override { MacVpn::shared().poll(key); }
};

} // namespace

rmm::Handoffs shippedHandoffs() {
    rmm::Handoffs h;
    h.jobs = Jobs::link();
    h.webfilter = std::make_shared<rmm::WebfilterRoute>(rmm::WebfilterRoute::real());
    h.policies = std::make_shared<ShippedPolicies>();
    // The collectors poll the VPN through the agent's policy link.
    auto calls = rmm::Collectors::real();
    std::shared_ptr<rmm::PolicyLink> policies = h.policies;
    calls.vpnPoll = [policies](const std::string& key) { policies->pollVpn(key); };
    h.collectors = std::make_shared<rmm::Collectors>(std::move(calls));
    return h;
}

std::shared_ptr<Rmm> makeAgent() {
    std::shared_ptr<Rmm> agent = Rmm::make(shippedHandoffs());
    // The agent lives as long as the process; the readers hold it weakly all the same.
    std::weak_ptr<Rmm> weak = agent;
    LanZeroTrust::setAgent({[weak] {
                                auto a = weak.lock();
                                return a ? a->state() : Rmm::State{};
                            },
                            [weak] {
                                if (auto a = weak.lock()) a->checkinNow();
                            }});
    WebfilterPause::setAgent({[weak] {
                                  auto a = weak.lock();
                                  return a ? a->webfilterPauseUntil() : int64_t(0);
                              },
                              [weak] {
                                  if (auto a = weak.lock()) a->checkinNow();
                              }});
    return agent;
}

} // namespace app
