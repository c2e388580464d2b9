// The check-in reply applied key by key, the hand-offs in order, and the change notification.
#include "RmmHarness.h"

using namespace rmmtest;
using nlohmann::json;

namespace {

class RmmReply : public AgentTest {
protected:
    struct Message {
        std::string title, body, key, severity;
        bool critical = false, ack = false;
        int64_t id = 0;
    };
    std::vector<Message> messages;
    std::vector<std::string> notices;  // "sgn: …" / "compliance: …"

    void wireTray() {
        agent->setOnUserMessage([this](const std::string& t, const std::string& b, bool c, const std::string& k,
                                       int64_t id, const std::string& sev, bool ack) {
            messages.push_back({t, b, k, sev, c, ack, id});
        });
        agent->setOnSgnMissing([this](const std::string& m) { notices.push_back("sgn: " + m); });
        agent->setOnCompliance([this](const std::string& m) { notices.push_back("compliance: " + m); });
    }
};

const json kFullReply = {
    {"ok", true},
    {"device", 314},
    {"every", 120},
    {"webfilter",
     {{"enabled", true},
      {"tray_dns", true},
      {"may_pause", 1},
      {"pause_until", "1700000900"},
      {"doh_url", "https://doh.example/q"},
      {"resolver_ip", "10.0.0.53"}}},
    {"backup", {{"state", "stale"}, {"label", "Last backup 3 days ago"}, {"last", 1699740000}}},
    {"antivirus", {{"label", "Defender"}, {"tone", "good"}}},
    {"device_health", {{"score", 72}, {"grade", "C"}, {"tone", "warn"}, {"factors", {"Disk almost full", "Old OS"}}}},
    {"threat_response", {{"score", "91"}, {"grade", "A"}, {"tone", "good"}, {"factors", json::array()}}},
    {"firewall", {{"label", "On"}, {"tone", "good"}}},
    {"ztna", {{"label", "Connected"}, {"tone", "good"}}},
    {"lanzt",
     {{"on", true},
      {"mode", "enforce"},
      {"paused", false},
      {"paused_until", 0},
      {"pause_mode", "password"},
      {"can_pause", true},
      {"needs_password", true},
      {"durations", {{"900", "15 minutes"}, {"3600", "1 hour"}}}}},
    {"tray_shortcuts",
     {{{"label", "Portal"}, {"icon", "globe"}, {"url", "https://portal.example"}},
      {{"label", "No address"}, {"icon", "x"}},
      {{"label", "Docs"}, {"url", "https://docs.example"}}}},
    {"security_centre", {{"web_filter", true}, {"vpn", false}, {"zero_trust", true}, {"compliance", true},
                         {"backup", true}, {"antivirus", true}, {"device_health", true}, {"threat_response", 1},
                         {"firewall", false}, {"ztna", true}}},
    {"brand", {{"custom", true}, {"company", "Acme IT"}}},
    {"messages",
     {{{"title", "Maintenance"}, {"body", "Tonight"}, {"critical", true}, {"key", "m1"}, {"id", 9},
       {"severity", "high"}, {"ack", true}},
      {{"title", ""}, {"body", ""}},
      {{"body", "Only a body"}, {"id", "10"}}}},
    {"todyl", {{"expect", true}}},
    {"compliance", {{"state", "warn"}, {"items", {{{"label", "Screen lock"}}, {{"label", "Updates"}, {"detail", "2 pending"}}}}}},
    {"cloud_firewall", {{"connect", true}, {"tunnel", "untrusted"}}},
    {"signing_enforce", 1},
    {"jobs", {{{"id", "j1"}}, {{"id", 2}}}},
    {"probe", {{"enabled", true}}},
};

TEST_F(RmmReply, AppliesEveryKeyInOrderAndAnnouncesTheChangeLast) {
    wireTray();
    inventory->installed = false;
    reply(kFullReply);
    firstCheckin();

    EXPECT_EQ(log.all(), (std::vector<std::string>{
                             "facts",
                             "exchanged 200 block",
                             "route tray-key-1",
                             R"(parseDurations {"3600":"1 hour","900":"15 minutes"})",
                             "sgnInstalled",
                             "cloudFirewall true untrusted",
                             "signing on",
                             "job j1 tray-key-1",
                             "job 2 tray-key-1",
                             "collectors tray-key-1",
                         }));
    EXPECT_EQ(changes, (std::vector<std::string>{"onChanged", "posted"}));

    const Rmm::State s = agent->state();
    EXPECT_EQ(s.lastError, "");
    EXPECT_EQ(s.lastCheckin, ManualClock::kStartNow + 20);
    EXPECT_EQ(s.deviceId, 314);
    EXPECT_EQ(agent->every(), 120);

    EXPECT_TRUE(s.webfilterEnabled);
    EXPECT_TRUE(s.webfilterMayPause);
    EXPECT_EQ(s.webfilterPauseUntil, 1700000900);
    EXPECT_EQ(agent->webfilterPauseUntil(), 1700000900);
    EXPECT_EQ(s.webfilterState, "on");  // the route's probe verdict
    EXPECT_TRUE(webfilter->lastRoute.trayDns);
    EXPECT_EQ(webfilter->lastRoute.dohUrl, "https://doh.example/q");
    EXPECT_EQ(webfilter->lastRoute.resolverIp, "10.0.0.53");

    ASSERT_TRUE(s.backupState.has_value());
    EXPECT_EQ(*s.backupState, (Rmm::BackupState{"stale", "Last backup 3 days ago", 1699740000}));
    EXPECT_EQ(s.avLabel, "Defender");
    EXPECT_EQ(s.avTone, "good");
    EXPECT_EQ(s.healthScore, 72);
    EXPECT_EQ(s.healthGrade, "C");
    EXPECT_EQ(s.healthTone, "warn");
    EXPECT_EQ(s.healthFactors, (std::vector<std::string>{"Disk almost full", "Old OS"}));
    EXPECT_EQ(s.threatScore, 91);
    EXPECT_EQ(s.threatGrade, "A");
    EXPECT_TRUE(s.threatFactors.empty());
    EXPECT_EQ(s.fwLabel, "On");
    EXPECT_EQ(s.ztnaTone, "good");

    EXPECT_TRUE(s.lanztOn);
    EXPECT_EQ(s.lanztMode, "enforce");
    EXPECT_EQ(s.lanztPauseMode, "password");
    EXPECT_TRUE(s.lanztCanPause);
    EXPECT_TRUE(s.lanztNeedsPassword);
    EXPECT_EQ(s.lanztDurations, (std::vector<std::pair<int64_t, std::string>>{{3600, "1 hour"}, {900, "15 minutes"}}));

    EXPECT_EQ(s.trayShortcuts, (std::vector<Rmm::TrayShortcut>{{"Portal", "globe", "https://portal.example"},
                                                              {"Docs", "", "https://docs.example"}}));
    EXPECT_TRUE(s.scWebFilter);
    EXPECT_FALSE(s.scVpn);
    EXPECT_TRUE(s.scThreatResponse);
    EXPECT_FALSE(s.scFirewall);
    EXPECT_FALSE(s.scShortcuts);  // missing from a present object

    EXPECT_EQ(Brand::company(), "Acme IT");

    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].title, "Maintenance");
    EXPECT_EQ(messages[0].body, "Tonight");
    EXPECT_TRUE(messages[0].critical);
    EXPECT_EQ(messages[0].key, "m1");
    EXPECT_EQ(messages[0].id, 9);
    EXPECT_EQ(messages[0].severity, "high");
    EXPECT_TRUE(messages[0].ack);
    EXPECT_EQ(messages[1].title, "Message from Quorvell");
    EXPECT_EQ(messages[1].body, "Only a body");
    EXPECT_EQ(messages[1].id, 10);

    EXPECT_TRUE(s.sgnMissing);
    EXPECT_EQ(s.complianceState, "warn");
    EXPECT_EQ(s.complianceItems,
              (std::vector<Rmm::ComplianceItem>{{"Screen lock", ""}, {"Updates", "2 pending"}}));
    EXPECT_EQ(notices, (std::vector<std::string>{"sgn: " + Rmm::sgnMessage,
                                                  "compliance: " + Rmm::complianceWarnMessage}));
    EXPECT_TRUE(jobs->enforce);
    EXPECT_TRUE(s.checkedInOnce);
}

TEST_F(RmmReply, ASecondReplyWithoutTheBlocksResetsThemButKeepsTheCardSwitches) {
    reply(kFullReply);
    firstCheckin();
    log.clear();
    reply({{"ok", true}});
    vt.advance(120);

    EXPECT_EQ(log.all(), (std::vector<std::string>{"facts", "exchanged 200", "systemDnsOff", "signing off",
                                                    "collectors tray-key-1"}));
    const auto s = agent->state();
    EXPECT_FALSE(s.webfilterEnabled);
    EXPECT_EQ(s.webfilterState, "unknown");
    EXPECT_EQ(s.webfilterPauseUntil, 0);
    EXPECT_FALSE(s.backupState.has_value());
    EXPECT_EQ(s.avLabel, "");
    EXPECT_EQ(s.healthScore, -1);
    EXPECT_EQ(s.threatScore, -1);
    EXPECT_TRUE(s.healthFactors.empty());
    EXPECT_FALSE(s.lanztOn);
    EXPECT_TRUE(s.lanztDurations.empty());
    EXPECT_TRUE(s.trayShortcuts.empty());
    EXPECT_FALSE(s.sgnMissing);
    EXPECT_EQ(s.complianceState, "");
    EXPECT_TRUE(s.complianceItems.empty());
    EXPECT_FALSE(s.scVpn);  // no "security_centre": the switches stay
    EXPECT_FALSE(s.scShortcuts);
    EXPECT_EQ(agent->every(), 300);
}

struct ReplyCase {
    const char* name;
    json reply;
    std::function<void(const Rmm::State&)> check;
};

TEST_F(RmmReply, EdgeCasesOfSingleKeys) {
    const std::vector<ReplyCase> cases = {
        {"empty security_centre turns every card off", {{"security_centre", json::object()}},
         [](const Rmm::State& s) {
             EXPECT_FALSE(s.scWebFilter || s.scVpn || s.scZeroTrust || s.scCompliance || s.scBackup ||
                          s.scAntivirus || s.scDeviceHealth || s.scThreatResponse || s.scFirewall || s.scZtna ||
                          s.scShortcuts);
         }},
        {"backup with an empty state clears the card", {{"backup", {{"state", ""}, {"label", "x"}}}},
         [](const Rmm::State& s) { EXPECT_FALSE(s.backupState.has_value()); }},
        {"factors holding a number empty the list but keep the score",
         {{"device_health", {{"score", 0}, {"factors", {"a", 1}}}}},
         [](const Rmm::State& s) {
             EXPECT_EQ(s.healthScore, 0);
             EXPECT_TRUE(s.healthFactors.empty());
         }},
        {"shortcuts that are not all objects count as none",
         {{"tray_shortcuts", {{{"label", "a"}, {"url", "u"}}, "text"}}},
         [](const Rmm::State& s) { EXPECT_TRUE(s.trayShortcuts.empty()); }},
        {"webfilter disabled keeps tray_dns off and state unknown",
         {{"webfilter", {{"enabled", false}, {"tray_dns", true}, {"doh_url", "https://d"}}}},
         [](const Rmm::State& s) {
             EXPECT_FALSE(s.webfilterEnabled);
             EXPECT_EQ(s.webfilterState, "unknown");
         }},
        {"a webfilter that is not an object counts as absent", {{"webfilter", "on"}},
         [](const Rmm::State& s) { EXPECT_FALSE(s.webfilterEnabled); }},
    };
    firstCheckin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json r = c.reply;
        r["ok"] = true;
        reply(r);
        agent->checkinNow();
        vt.advance(1);
        c.check(agent->state());
    }
}

TEST_F(RmmReply, SigningEnforcementOnlyForOne) {
    firstCheckin();
    const std::vector<std::pair<json, bool>> cases = {
        {nullptr, false}, {0, false}, {2, false}, {1, true}, {"1", true}, {true, true}, {1.7, true}, {"on", false}};
    for (const auto& [value, on] : cases) {
        json r = {{"ok", true}};
        if (!value.is_null()) r["signing_enforce"] = value;
        reply(r);
        agent->checkinNow();
        vt.advance(1);
        EXPECT_EQ(jobs->enforce, on) << value.dump();
    }
}

TEST_F(RmmReply, MessagesWithoutACallbackAreLost) {
    reply({{"ok", true}, {"messages", {{{"title", "Lost"}, {"body", "b"}}}}});
    firstCheckin();
    wireTray();
    reply({{"ok", true}});
    agent->checkinNow();
    vt.advance(1);
    EXPECT_TRUE(messages.empty());
}

TEST_F(RmmReply, ComplianceNoticeOncePerStatePerDay) {
    wireTray();
    reply({{"ok", true}, {"every", 3600}, {"compliance", {{"state", "warn"}}}});
    firstCheckin();
    vt.advance(3600 * 3);  // three more check-ins the same day
    EXPECT_EQ(notices.size(), 1u);
    reply({{"ok", true}, {"every", 3600}, {"compliance", {{"state", "fail"}}}});
    vt.advance(3600);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], "compliance: " + Rmm::complianceBadMessage);
    vt.advance(86400 - 3600);
    EXPECT_EQ(notices.size(), 2u);
    vt.advance(3600);  // a day after the "fail" notice
    EXPECT_EQ(notices.size(), 3u);
    // An unknown or empty state raises nothing and keeps the bookkeeping.
    reply({{"ok", true}, {"every", 3600}, {"compliance", {{"state", "pending"}}}});
    vt.advance(3600);
    reply({{"ok", true}, {"every", 3600}, {"compliance", {{"state", "fail"}}}});
    vt.advance(3600);
    EXPECT_EQ(notices.size(), 3u);
}

TEST_F(RmmReply, ComplianceOkIsAnnouncedOnTheFirstCheckinAfterLaunch) {
    wireTray();
    reply({{"ok", true}, {"compliance", {{"state", "ok"}}}});
    firstCheckin();
    EXPECT_EQ(notices, std::vector<std::string>{"compliance: " + Rmm::complianceOkMessage});
    // Sign-out does not reset the bookkeeping.
    agent->stop();
    firstCheckin();
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(RmmReply, SecureConnectNoticeOnlyWhileMissingAndOnceADay) {
    wireTray();
    reply({{"ok", true}, {"every", 3600}, {"todyl", {{"expect", true}}}});
    firstCheckin();  // installed
    EXPECT_FALSE(agent->state().sgnMissing);
    EXPECT_TRUE(notices.empty());
    inventory->installed = false;
    vt.advance(3600 * 5);
    EXPECT_TRUE(agent->state().sgnMissing);
    EXPECT_EQ(notices.size(), 1u);
    vt.advance(86400);
    EXPECT_EQ(notices.size(), 2u);
    reply({{"ok", true}, {"every", 3600}, {"todyl", {{"expect", false}}}});
    vt.advance(3600);
    EXPECT_FALSE(agent->state().sgnMissing);
}

TEST_F(RmmReply, NotificationIsPostedWithoutATrayCallbackAndAfterFailures) {
    agent->setOnChanged(nullptr);
    reply({{"ok", false}}, 500);
    firstCheckin();
    EXPECT_EQ(changes, std::vector<std::string>{"posted"});
    EXPECT_EQ(log.all(), (std::vector<std::string>{"facts", "exchanged 500"}));  // no hand-off after a failure
}

TEST(RmmInitial, StateBeforeTheFirstCheckin) {
    const auto s = Rmm::make()->state();
    EXPECT_EQ(s.webfilterState, "unknown");
    EXPECT_EQ(s.healthScore, -1);
    EXPECT_EQ(s.threatScore, -1);
    EXPECT_TRUE(s.scWebFilter && s.scVpn && s.scZeroTrust && s.scCompliance && s.scBackup && s.scAntivirus &&
                s.scDeviceHealth && s.scThreatResponse && s.scFirewall && s.scZtna && s.scShortcuts);
    EXPECT_FALSE(s.backupState.has_value());
    EXPECT_TRUE(s.trayShortcuts.empty());
    EXPECT_FALSE(s.lastCheckin.has_value());
    EXPECT_EQ(s.lastError, "");
}

TEST_F(RmmReply, DriftCheckAnnouncesOnlyAChangedState) {
    reply({{"ok", true}, {"webfilter", {{"enabled", true}, {"tray_dns", true}, {"doh_url", "https://d"}}}});
    webfilter->verdict = "off";
    firstCheckin();
    changes.clear();
    webfilter->driftAnswer = rmm::WebfilterLink::Drift{"off", 0};
    agent->driftCheckForTests();
    vt.runUntilIdle();
    EXPECT_TRUE(changes.empty());
    webfilter->driftAnswer = rmm::WebfilterLink::Drift{"on", 0};
    vt.advance(300 - 20);  // the drift timer: 300 s after start
    EXPECT_EQ(agent->webfilterState(), "on");
    EXPECT_EQ(changes, (std::vector<std::string>{"onChanged", "posted"}));
    // Not while the user's pause runs.
    log.clear();
    webfilter->paused = true;
    agent->driftCheckForTests();
    EXPECT_TRUE(log.all().empty());
}

TEST_F(RmmReply, ReadingTheMirrorWhileCheckinsRunIsWhole) {
    // The mirror is read on another thread while check-ins write it (a sanitizer build checks
    // the locking).
    reply(kFullReply);
    start();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto s = agent->state();
            (void)agent->webfilterPauseUntil();
            if (s.backupState) {
                EXPECT_FALSE(s.backupState->state.empty());
            }
        }
    });
    for (int i = 0; i < 5; ++i) {
        reply(i % 2 ? json{{"ok", true}, {"every", 60}} : kFullReply);
        vt.advance(i == 0 ? 20 : 120);
    }
    done = true;
    reader.join();
    EXPECT_GE(times().size(), 5u);
}

} // namespace
