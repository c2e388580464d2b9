// A signed-in agent, built with its shipped hand-offs, checks in with the provider's server on
// schedule and reports the Mac's facts; the server's interval times the next check-in.
// Virtual time drives the schedule; the exchange is real HTTP on loopback; the Mac's tools
// answer with recorded output.
#include "inventory/MacFacts.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "main/RemoteLog.h"
#include "platform/NotificationCenter.h"
#include "rmm/Rmm.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/MacFactsScript.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <mutex>

using qvtest::fixture;
using qvtest::ok;

namespace {

struct QuietSystem : MacFacts::System {
    std::optional<CpuTicks> cpuTicks() override { return CpuTicks{100, 100, 800, 0}; }
    std::optional<VmStats> vmStats() override { return VmStats{250000, 0, 0, 16384}; }
    uint64_t physicalMemory() override { return 17179869184ull; }
    int activeCores() override { return 8; }
    std::optional<Volume> startupVolume() override { return Volume{245107195904.0, 122553597952.0}; }
    std::optional<std::vector<Sensor>> temperatureSensors() override { return std::nullopt; }
    void pause(double) override {}
};

TEST(RmmE2E, SignedInAgentChecksInOnScheduleWithItsFacts) {
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    qvtest::FakeProviderServer server;
    RemoteLog::resetForTests();
    MacFacts::resetForTests();
    auto previousSystem = MacFacts::setSystem(std::make_shared<QuietSystem>());

    qvtest::scriptLaptopFacts(runner.runner(), "pmset/batt-discharging.txt");

    Config::setServer(server.baseUrl());
    Keychain::setKey("e2e-tray-key");

    std::mutex m;
    std::vector<double> at;
    int every = 120;
    server.handle("POST", "/qvrmm/agent/checkin", [&](const qvtest::RecordedRequest&) {
        std::lock_guard<std::mutex> g(m);
        at.push_back(vt.now() - ManualClock::kStartNow);
        return qvtest::FakeReply::json({{"ok", true}, {"device", 77}, {"every", every}});
    });
    auto times = [&] {
        std::lock_guard<std::mutex> g(m);
        return at;
    };

    int changed = 0;
    auto token = platform::notificationCenter().observe(Rmm::changed, [&] { ++changed; });
    {
        auto agent = Rmm::make();  // the shipped hand-offs: real device facts, nothing else connected
        agent->start([] { return Keychain::key(); });

        vt.advance(20);
        ASSERT_EQ(times(), std::vector<double>{20});
        const auto rq = server.requestsTo("/qvrmm/agent/checkin")[0];
        EXPECT_EQ(rq.header("authorization"), "Bearer e2e-tray-key");
        EXPECT_EQ(rq.body.rfind("{\"agent\":\"1.37.66\",\"platform\":\"mac\",\"clock\":1700000020,", 0), 0u) << rq.body;
        const auto body = rq.json();
        EXPECT_EQ(body["os"], "macOS Sonoma 14.5");
        EXPECT_EQ(body["serial"], "C02ZK1ABMD6T");
        EXPECT_EQ(body["ip"], "192.168.1.23");
        EXPECT_EQ(body["mac"], "3C:22:FB:A1:7E:04");
        EXPECT_EQ(body["battery_pct"], 64);
        EXPECT_EQ(body["power"], "battery");
        EXPECT_EQ(body["disk_pct"], 50);
        EXPECT_EQ(body["cpu_pct"], 0);  // the same counters twice: no load
        EXPECT_EQ(agent->state().deviceId, 77);
        EXPECT_EQ(changed, 1);

        // The reply's 120 s times the next check-in; then the server asks for 900 s.
        {
            std::lock_guard<std::mutex> g(m);
            every = 900;
        }
        vt.advance(119);
        EXPECT_EQ(times().size(), 1u);
        vt.advance(1);
        ASSERT_EQ(times().size(), 2u);
        EXPECT_EQ(times()[1], 140);
        vt.advance(899);
        EXPECT_EQ(times().size(), 2u);
        vt.advance(1);
        ASSERT_EQ(times().size(), 3u);
        EXPECT_EQ(times()[2], 1040);
        EXPECT_EQ(changed, 3);

        // Signed out: the next turn finds no key and sends nothing.
        Keychain::setKey(std::nullopt);
        vt.advance(3600);
        EXPECT_EQ(times().size(), 3u);
        // The system profile ran once for the whole run.
        EXPECT_EQ(runner->callsTo("/usr/sbin/system_profiler").size(), 1u);
        agent->stop();
    }
    platform::notificationCenter().remove(token);
    MacFacts::setSystem(previousSystem);
    MacFacts::resetForTests();
    RemoteLog::resetForTests();
}

} // namespace
