// The hand-offs of the shipped agent: every component that has landed plugs in here.
#include "main/Json.h"
#include "policies/LanZeroTrust.h"
#include "rmm/Jobs.h"
#include "rmm/MacScreenShare.h"
#include "rmm/Rmm.h"

namespace rmm {
namespace {

// What follows the jobs on an answered check-in. Only Screen Sharing is connected so far.
class ShippedCollectors : public CollectorLink {
public:
    void run(const JsonDict& reply, const std::string& key) override {
        auto vnc = Json::obj(reply, "vnc");
        MacScreenShare::shared().apply(vnc ? Json::asBool(*vnc, "enabled") : false, key);
    }
};

} // namespace

Handoffs shippedHandoffs() {
    Handoffs h;
    h.jobs = Jobs::link();
    h.collectors = std::make_shared<ShippedCollectors>();
    h.policies = std::make_shared<LanZeroTrust::Link>();
    return h;
}

} // namespace rmm
