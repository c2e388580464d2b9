#pragma once
// An agent wired to recording hand-offs, a sandboxed platform, virtual time and the fake
// provider server on loopback.
#include "main/Brand.h"
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "platform/NotificationCenter.h"
#include "rmm/Rmm.h"
#include "support/CallLog.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rmmtest {

using CallLog = qvtest::CallLog;

struct FakeInventory : rmm::InventoryLink {
    explicit FakeInventory(CallLog& l) : log(l) {}
    CallLog& log;
    bool installed = true;
    std::function<void()> duringFacts;  // runs inside the check-in, before the request
    nlohmann::ordered_json facts() override {
        log.add("facts");
        if (duringFacts) duringFacts();
        return nlohmann::ordered_json{{"agent", "1.37.66"}, {"platform", "mac"}};
    }
    bool sgnInstalled() override {
        log.add("sgnInstalled");
        return installed;
    }
};

struct FakeWebfilter : rmm::WebfilterLink {
    explicit FakeWebfilter(CallLog& l) : log(l) {}
    CallLog& log;
    std::optional<std::string> verdict = "on";
    bool paused = false;
    std::string remaining;
    rmm::WebfilterSettings lastRoute;
    std::optional<Drift> driftAnswer;
    void exchanged(int status, const std::optional<JsonDict>&, const std::optional<JsonDict>& block) override {
        log.add("exchanged " + std::to_string(status) + (block ? " block" : ""));
    }
    std::optional<std::string> route(const rmm::WebfilterSettings& s, const std::string& key) override {
        log.add("route " + key);
        lastRoute = s;
        return verdict;
    }
    void systemDnsOff() override { log.add("systemDnsOff"); }
    std::optional<Drift> drift(const rmm::WebfilterSettings&, const std::string& state, const std::string& key) override {
        log.add("drift " + state);
        return driftAnswer;
    }
    bool userPaused() override { return paused; }
    std::string pauseRemainingLabel() override { return remaining; }
};

struct FakePolicies : rmm::PolicyLink {
    explicit FakePolicies(CallLog& l) : log(l) {}
    CallLog& log;
    rmm::VpnView vpn;
    std::optional<std::pair<std::string, std::string>> card;
    std::vector<std::pair<int64_t, std::string>> parseDurations(const nlohmann::json& value) override {
        log.add("parseDurations " + value.dump());
        std::vector<std::pair<int64_t, std::string>> out;
        if (value.is_object())
            for (auto& [k, v] : value.items())
                if (v.is_string()) out.emplace_back(std::stoll(k), v.get<std::string>());
        return out;
    }
    std::optional<std::pair<std::string, std::string>> lanztCardStatus() override { return card; }
    void applyCloudFirewall(bool connect, const std::string& tunnel) override {
        log.add(std::string("cloudFirewall ") + (connect ? "true " : "false ") + tunnel);
    }
    rmm::VpnView vpnView() override { return vpn; }
};

struct FakeJobs : rmm::JobLink {
    explicit FakeJobs(CallLog& l) : log(l) {}
    CallLog& log;
    bool enforce = false;
    void setSigningEnforce(bool on) override {
        enforce = on;
        log.add(std::string("signing ") + (on ? "on" : "off"));
    }
    void run(const JsonDict& job, const std::string& key) override {
        log.add("job " + Json::idStr(job, "id") + " " + key);
    }
};

struct FakeCollectors : rmm::CollectorLink {
    explicit FakeCollectors(CallLog& l) : log(l) {}
    CallLog& log;
    void run(const JsonDict& reply, const std::string& key) override { log.add("collectors " + key); }
};

class AgentTest : public ::testing::Test {
protected:
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::FakeProviderServer server;
    CallLog log;
    std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>(log);
    std::shared_ptr<FakeWebfilter> webfilter = std::make_shared<FakeWebfilter>(log);
    std::shared_ptr<FakePolicies> policies = std::make_shared<FakePolicies>(log);
    std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>(log);
    std::shared_ptr<FakeCollectors> collectors = std::make_shared<FakeCollectors>(log);
    std::shared_ptr<Rmm> agent;
    std::optional<std::string> key = "tray-key-1";
    std::mutex replyLock;
    nlohmann::json nextReply = {{"ok", true}};
    int nextStatus = 200;
    std::vector<double> checkinTimes;  // virtual seconds since the test began
    std::vector<std::string> changes;  // "onChanged" / "posted", in order
    platform::NotificationCenter::Token token = 0;

    void SetUp() override {
        RemoteLog::resetForTests();
        Brand::resetForTests();
        Config::setServer(server.baseUrl());
        server.handle("POST", "/qvrmm/agent/checkin", [this](const qvtest::RecordedRequest&) {
            std::lock_guard<std::mutex> g(replyLock);
            checkinTimes.push_back(vt.now() - ManualClock::kStartNow);
            return qvtest::FakeReply::json(nextReply, nextStatus);
        });
        rmm::Handoffs h;
        h.inventory = inventory;
        h.webfilter = webfilter;
        h.policies = policies;
        h.jobs = jobs;
        h.collectors = collectors;
        agent = Rmm::make(h);
        agent->setOnChanged([this] { changes.push_back("onChanged"); });
        token = platform::notificationCenter().observe(Rmm::changed, [this] { changes.push_back("posted"); });
    }

    void TearDown() override {
        platform::notificationCenter().remove(token);
        agent->stop();
        agent.reset();
        RemoteLog::resetForTests();
    }

    void reply(nlohmann::json body, int status = 200) {
        std::lock_guard<std::mutex> g(replyLock);
        nextReply = std::move(body);
        nextStatus = status;
    }

    std::vector<double> times() {
        std::lock_guard<std::mutex> g(replyLock);
        return checkinTimes;
    }

    void start() {
        agent->start([this]() { return key; });
    }

    // Starts the agent and runs its first check-in (20 s after the start).
    void firstCheckin() {
        start();
        vt.advance(20);
        vt.runUntilIdle();
    }
};

} // namespace rmmtest
