// The simulator assigns a WireGuard profile to the Mac and logs the VPN state it reports.
#include "support/sim/Sim.h"

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

// Keys made for the simulator only; the endpoint is a documentation address.
const char* kVpnProfile =
    "[Interface]\n"
    "PrivateKey = 2KdCcQ6TKt0CzgH8MpxpjWdupPoMriUKM2s9tDaowWA=\n"
    "Address = 10.99.0.2/32\n"
    "DNS = 10.99.0.1\n"
    "\n"
    "[Peer]\n"
    "PublicKey = 7Ges+u2RDPRdHqqgtZUETbSohMBCsTlxhsxlQ3/tzCA=\n"
    "AllowedIPs = 10.99.0.0/24\n"
    "Endpoint = 203.0.113.10:51820\n"
    "PersistentKeepalive = 25\n";

qvsim::Feature vpn("vpn", [](qvsim::Sim& sim) {
    sim.handle("POST", "/qvrmm/agent/vpn", "VPN profile \xE2\x80\x9COffice VPN\xE2\x80\x9D (WireGuard, manual)",
               [](const RecordedRequest&) {
                   return FakeReply::json({{"ok", true},
                                           {"assigned", true},
                                           {"always_on", false},
                                           {"name", "Office VPN"},
                                           {"type", "wireguard"},
                                           {"id", 1},
                                           {"config", kVpnProfile}});
               });
    sim.handle("POST", "/qvrmm/agent/vpn-state", "", [](const RecordedRequest& rq) {
        const auto body = rq.json();
        if (body.is_object())
            qvsim::say("VPN state: " + body.value("state", std::string("?")) + " until " +
                       std::to_string(body.value("until", int64_t{0})));
        return FakeReply::json({{"ok", true}});
    });
});

} // namespace
