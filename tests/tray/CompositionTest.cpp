// The shipped program fills every seam of the tray and of the check-in with a real component.
#include "app/Composition.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "platform/Paths.h"
#include "policies/LanZeroTrust.h"
#include "policies/MacVpn.h"
#include "rmm/Rmm.h"
#include "support/FakePathMonitor.h"
#include "support/FakeProviderServer.h"
#include "support/Members.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"
#include "tray/AppController.h"
#include "webfilter/WebfilterPause.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <typeinfo>

namespace {

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? out.get() : name;
}

// Every seam, walked member by member: the ones still holding their do-nothing base class (or
// nothing), by the base's name.
template <typename Seams> std::vector<std::string> seamsLeftAtTheirBase(const Seams& seams) {
    static_assert(qvtest::memberCount<Seams>() * sizeof(std::shared_ptr<int>) == sizeof(Seams),
                  "every member of a seams struct is a shared pointer the walk reaches");
    std::vector<std::string> bases;
    qvtest::forEachMember(seams, [&](const auto& p) {
        using Base = typename std::decay_t<decltype(p)>::element_type;
        if (!p || typeid(*p) == typeid(Base)) bases.push_back(demangle(typeid(Base).name()));
    });
    return bases;
}

TEST(ShippedProgram, EverySeamHoldsARealComponent) {
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    runner->onShMatching(".*", qvtest::ok(""));

    std::shared_ptr<Rmm> agent = app::makeAgent();
    EXPECT_EQ(seamsLeftAtTheirBase(app::shippedFeatures(agent)), std::vector<std::string>{});
    // The inventory link's own methods are the real collectors.
    EXPECT_EQ(seamsLeftAtTheirBase(agent->handoffs()), std::vector<std::string>{"rmm::InventoryLink"});
    LanZeroTrust::setAgent({});
    WebfilterPause::setAgent({});
}

// The shipped agent and tray, put together by the composition, with fakes only at the platform's
// edge: the provider on loopback, scripted tools, a sandboxed file system.
// The latest virtual time at which a test here had the process's VPN client poll.
double& lastVpnPoll() {
    static double at = 0;
    return at;
}

class Shipped : public ::testing::Test {
protected:
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    qvtest::FakeProviderServer server;
    ScopedPathMonitor monitor;
    std::mutex replyLock;
    nlohmann::json checkinReply = {{"ok", true}};

    void SetUp() override {
        runner->onShMatching(".*", qvtest::ok(""));
        // The collectors' tools, as on a Mac that answers nothing.
        for (const char* tool : {"/sbin/ifconfig", "/usr/bin/pmset", "/usr/sbin/scutil", "/usr/bin/sw_vers",
                                 "/usr/sbin/system_profiler", "/usr/sbin/sysctl", "/sbin/route", "/usr/bin/pgrep",
                                 "/usr/libexec/ApplicationFirewall/socketfilterfw"})
            runner->onTool(tool, qvtest::failed(1));
        sandbox.defaults().set("qv_server", server.baseUrl());
        Config::setServer(server.baseUrl());
        server.handle("POST", "/qvrmm/agent/checkin", [this](const qvtest::RecordedRequest&) {
            std::lock_guard g(replyLock);
            return qvtest::FakeReply::json(checkinReply);
        });
    }
    void TearDown() override {
        LanZeroTrust::setAgent({});
        WebfilterPause::setAgent({});
        lastVpnPoll() = std::max(lastVpnPoll(), vt.now());  // the check-in's collectors poll too
    }
    int64_t now() const { return static_cast<int64_t>(vt.now()); }
};

// A server's pause and LAN zero trust's state reach their readers only through the agent the
// composition connects them to.
TEST_F(Shipped, TheCheckInsPausesReachTheirReaders) {
    {
        std::lock_guard g(replyLock);
        checkinReply = {{"ok", true},
                        {"webfilter", {{"enabled", false}, {"may_pause", true}, {"pause_until", now() + 900}}},
                        {"lanzt", {{"on", true}, {"mode", "enforce"}, {"paused_until", now() + 600}}}};
    }
    std::shared_ptr<Rmm> agent = app::makeAgent();
    EXPECT_FALSE(WebfilterPause::isPaused());
    agent->cycleForTests("tray-key-1");
    vt.runUntilIdle();
    EXPECT_EQ(agent->webfilterPauseUntil(), now() + 900);
    EXPECT_EQ(WebfilterPause::pausedUntilEpoch(), now() + 900) << "the forwarder follows the server's pause";
    EXPECT_TRUE(WebfilterPause::isPaused());
    EXPECT_EQ(LanZeroTrust::cardStatus().first, "amber") << "paused by the server";
    EXPECT_EQ(LanZeroTrust::pausedUntilEpoch(), now() + 600);
    agent->stop();
}

// The shipped VPN row reads the tunnel as the check-in's poll last tested it: a rebuild of the
// shipped tray's menu starts no process, however long since the last test.
TEST_F(Shipped, AMenuRebuildWithAVpnProfileStartsNoProcess) {
    auto ui = qvtest::UiDriver::install();
    platform::makeDirs(platform::path(MacVpn::basePath()), 0755);
    platform::makeDirs(platform::path("/Library/LaunchDaemons"), 0755);
    ASSERT_TRUE(platform::writeFileAtomic(platform::path(MacVpn::basePath()) + "/state", "up", 0644));
    server.reply("POST", "/qvrmm/agent/vpn",
                 qvtest::FakeReply::json({{"ok", true}, {"assigned", true}, {"always_on", false}, {"name", "Office"},
                                          {"type", "openvpn"}, {"id", 7}, {"config", "client\nremote 10.98.0.1\n"}}));
    const std::vector<std::string> test{"/usr/bin/pgrep", "-if", "openvpn.*qvvpn\\.conf"};
    runner->on(test, qvtest::ok("4242\n"));
    // The process's VPN client outlives the test, and asks the server at most every 90 s: an
    // earlier test's poll (at a virtual time of its own) must not hide this one's.
    vt.advance(std::max(91.0, lastVpnPoll() + 91 - vt.now()));
    MacVpn::shared().poll("tray-key-1");  // the check-in's poll tests the tunnel
    vt.runUntilIdle();
    lastVpnPoll() = vt.now();
    ASSERT_EQ(MacVpn::shared().menuView().name, "Office");
    struct Unassign {
        qvtest::FakeProviderServer& server;
        VirtualTime& vt;
        ~Unassign() {
            server.reply("POST", "/qvrmm/agent/vpn", qvtest::FakeReply::json({{"ok", true}, {"assigned", false}}));
            vt.advance(91);
            MacVpn::shared().poll("tray-key-1");
            vt.runUntilIdle();
            lastVpnPoll() = vt.now();
        }
    } unassign{server, vt};

    std::shared_ptr<Rmm> agent = app::makeAgent();
    auto controller = std::make_shared<AppController>(app::shippedFeatures(agent));
    controller->setKey("tray-key-1");
    vt.advance(10);  // past the tunnel test's own cache
    const size_t before = runner->calls().size();
    controller->rebuildMenu();
    const std::vector<std::string> lines = platform::describeMenu(controller->currentMenu);
    vt.runUntilIdle();
    std::vector<std::string> started;
    for (size_t i = before; i < runner->calls().size(); ++i) started.push_back(runner->calls()[i].str());
    EXPECT_EQ(started, std::vector<std::string>{}) << "a menu rebuild starts no process";
    bool vpnRow = false;
    for (const auto& line : lines) vpnRow = vpnRow || line.find("Office") != std::string::npos;
    EXPECT_TRUE(vpnRow) << "the menu shows the profile";
}

} // namespace
