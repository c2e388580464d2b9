// The shipped program fills every seam of the tray and of the check-in with a real component.
#include "app/Composition.h"
#include "policies/LanZeroTrust.h"
#include "rmm/Rmm.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"
#include "webfilter/WebfilterPause.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

// The seams still holding their do-nothing base class.
template <typename Base>
void noteIfBase(std::vector<std::string>& bases, const std::shared_ptr<Base>& p, const char* name) {
    if (!p || typeid(*p) == typeid(Base)) bases.push_back(name);
}

TEST(ShippedProgram, EverySeamHoldsARealComponent) {
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    runner->onShMatching(".*", qvtest::ok(""));

    std::shared_ptr<Rmm> agent = app::makeAgent();
    const TrayFeatures f = app::shippedFeatures(agent);
    std::vector<std::string> bases;
#define QV_SEAM(member) noteIfBase(bases, f.member, #member)
    QV_SEAM(rmm); QV_SEAM(webfilter); QV_SEAM(dnsProxy); QV_SEAM(webfilterProfile); QV_SEAM(netFix);
    QV_SEAM(remote); QV_SEAM(permissions); QV_SEAM(shots); QV_SEAM(vpn); QV_SEAM(screenTime); QV_SEAM(consent);
    QV_SEAM(trayLock); QV_SEAM(selfHelp); QV_SEAM(securityCentre); QV_SEAM(secureFix); QV_SEAM(secScan);
    QV_SEAM(batterySaver); QV_SEAM(crashReports); QV_SEAM(healthSnapshot); QV_SEAM(fixes); QV_SEAM(conversations);
#undef QV_SEAM
    const rmm::Handoffs h = agent->handoffs();
    noteIfBase(bases, h.webfilter, "handoffs.webfilter");
    noteIfBase(bases, h.policies, "handoffs.policies");
    noteIfBase(bases, h.jobs, "handoffs.jobs");
    noteIfBase(bases, h.collectors, "handoffs.collectors");
    EXPECT_EQ(bases, std::vector<std::string>{});
    LanZeroTrust::setAgent({});
    WebfilterPause::setAgent({});
}

} // namespace
