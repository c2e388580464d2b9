// The hand-offs of the shipped agent: every component that has landed plugs in here.
#include "main/Json.h"
#include "rmm/Jobs.h"
#include "rmm/MacScreenShare.h"
#include "rmm/Rmm.h"
#include "rmm/RmmCollectors.h"

namespace rmm {

Handoffs shippedHandoffs() {
    Handoffs h;
    h.jobs = Jobs::link();
    // The collectors poll the VPN through whichever policy link the agent carries.
    auto calls = Collectors::real();
    std::shared_ptr<PolicyLink> policies = h.policies;
    calls.vpnPoll = [policies](const std::string& key) { policies->pollVpn(key); };
    h.collectors = std::make_shared<Collectors>(std::move(calls));
    return h;
}

} // namespace rmm
