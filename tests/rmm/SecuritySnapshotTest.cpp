// The Security Centre snapshot saved after each check-in, and the card explanations.
#include "RmmHarness.h"

#include "platform/Defaults.h"

using namespace rmmtest;
using nlohmann::json;

namespace {

class SecuritySnapshot : public AgentTest {
protected:
    json snapshotAfter(json r) {
        r["ok"] = true;
        reply(r);
        firstCheckin();
        return platform::defaults().get(Rmm::snapshotKey).value_or(json());
    }
};

TEST_F(SecuritySnapshot, EveryCardInOrderWithShortcuts) {
    webfilter->verdict = "off";
    policies->card = std::make_pair(std::string("green"), std::string("Enforcing"));
    policies->vpn.assigned = true;
    policies->vpn.state = "on";
    policies->vpn.name = "Office";
    policies->vpn.armed = true;
    const json snap = snapshotAfter({
        {"webfilter", {{"enabled", true}}},
        {"lanzt", {{"on", true}}},
        {"compliance", {{"state", "fail"}}},
        {"backup", {{"state", "unknown"}, {"label", "No data"}}},
        {"antivirus", {{"tone", "good"}}},
        {"device_health", {{"score", 0}, {"grade", "F"}, {"tone", "bad"}}},
        {"threat_response", {{"score", 88}, {"grade", "B"}, {"tone", "meh"}}},
        {"firewall", {{"label", "Off"}, {"tone", "warn"}}},
        {"ztna", {{"label", "Up"}, {"tone", "good"}}},
        {"tray_shortcuts", {{{"label", "Portal"}, {"icon", "globe"}, {"url", "https://p.example"}}}},
    });
    const json expected = {
        {"cards",
         {{{"icon", "shield.lefthalf.filled"}, {"title", "Web Filtering"}, {"status", "Not active"}, {"dot", "amber"}},
          {{"icon", "lock.laptopcomputer"}, {"title", "LAN Zero Trust"}, {"status", "Enforcing"}, {"dot", "green"}},
          {{"icon", "lock.shield"}, {"title", "VPN"}, {"status", "Connected · Office · Always-on"}, {"dot", "green"}},
          {{"icon", "checkmark.seal"}, {"title", "Cyber Essentials"}, {"status", "Not compliant"}, {"dot", "red"}},
          {{"icon", "externaldrive.badge.timemachine"}, {"title", "Backup"}, {"status", "No data"}, {"dot", "grey"}},
          {{"icon", "checkmark.shield"}, {"title", "Managed Antivirus"}, {"status", ""}, {"dot", "green"}},
          {{"icon", "waveform.path.ecg"}, {"title", "Device Health"}, {"status", "F · 0/100"}, {"dot", "red"}},
          {{"icon", "bolt.shield"}, {"title", "Threat Response"}, {"status", "B · 88/100"}, {"dot", "grey"}},
          {{"icon", "network"}, {"title", "Firewall"}, {"status", "Off"}, {"dot", "amber"}},
          {{"icon", "link"}, {"title", "ZTNA"}, {"status", "Up"}, {"dot", "green"}}}},
        {"shortcuts", {{{"label", "Portal"}, {"icon", "globe"}, {"url", "https://p.example"}}}},
        {"showShortcuts", true},
    };
    EXPECT_EQ(snap, expected);
}

TEST_F(SecuritySnapshot, AllSwitchesOffLeaveNothing) {
    const json snap = snapshotAfter({
        {"security_centre", json::object()},
        {"webfilter", {{"enabled", true}}},
        {"antivirus", {{"tone", "good"}}},
        {"tray_shortcuts", {{{"label", "Portal"}, {"url", "https://p.example"}}}},
    });
    EXPECT_EQ(snap, (json{{"cards", json::array()}, {"shortcuts", json::array()}, {"showShortcuts", false}}));
}

struct CardCase {
    const char* name;
    std::function<void(FakeWebfilter&, FakePolicies&)> setup;
    json reply;
    json card;  // null: no card
};

TEST_F(SecuritySnapshot, CardStatesByCase) {
    auto only = [](const char* title, const char* status, const char* dot) {
        return json{{"title", title}, {"status", status}, {"dot", dot}};
    };
    const std::vector<CardCase> cases = {
        {"user pause with 90 s left", [](FakeWebfilter& w, FakePolicies&) {
             w.paused = true;
             w.remaining = "2 min";
         },
         {{"webfilter", {{"enabled", true}}}}, only("Web Filtering", "Paused · 2 min left", "amber")},
        {"filter checking", [](FakeWebfilter& w, FakePolicies&) { w.verdict = "unknown"; },
         {{"webfilter", {{"enabled", true}}}}, only("Web Filtering", "Checking…", "grey")},
        {"filter active", [](FakeWebfilter&, FakePolicies&) {}, {{"webfilter", {{"enabled", true}}}},
         only("Web Filtering", "Active", "green")},
        {"VPN off but armed", [](FakeWebfilter&, FakePolicies& p) {
             p.vpn.assigned = true;
             p.vpn.armed = true;
         },
         json::object(), only("VPN", "Always-on · reconnecting", "amber")},
        {"VPN snoozed", [](FakeWebfilter&, FakePolicies& p) {
             p.vpn.assigned = true;
             p.vpn.state = "snoozed";
         },
         json::object(), only("VPN", "Snoozed", "amber")},
        {"VPN off", [](FakeWebfilter&, FakePolicies& p) { p.vpn.assigned = true; }, json::object(),
         only("VPN", "Off", "amber")},
        {"compliance warn", [](FakeWebfilter&, FakePolicies&) {}, {{"compliance", {{"state", "warn"}}}},
         only("Cyber Essentials", "Minor warnings", "amber")},
        {"compliance ok", [](FakeWebfilter&, FakePolicies&) {}, {{"compliance", {{"state", "ok"}}}},
         only("Cyber Essentials", "Compliant · CE+ ready", "green")},
        {"backup stale", [](FakeWebfilter&, FakePolicies&) {}, {{"backup", {{"state", "stale"}, {"label", "Old"}}}},
         only("Backup", "Old", "amber")},
        {"backup without state", [](FakeWebfilter&, FakePolicies&) {}, {{"backup", {{"label", "Old"}}}}, nullptr},
        {"no health score", [](FakeWebfilter&, FakePolicies&) {}, {{"device_health", "x"}}, nullptr},
        {"lanzt on without its component", [](FakeWebfilter&, FakePolicies&) {}, {{"lanzt", {{"on", true}}}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rmmtest::CallLog l;
        auto wf = std::make_shared<FakeWebfilter>(l);
        auto pol = std::make_shared<FakePolicies>(l);
        c.setup(*wf, *pol);
        rmm::Handoffs h = agent->handoffs();
        h.webfilter = wf;
        h.policies = pol;
        auto a = Rmm::make(h);
        json r = c.reply;
        r["ok"] = true;
        reply(r);
        a->start([] { return std::optional<std::string>("k"); });
        vt.advance(20);
        const json cards = platform::defaults().get(Rmm::snapshotKey).value_or(json())["cards"];
        if (c.card.is_null()) {
            EXPECT_TRUE(cards.empty()) << cards.dump();
        } else {
            ASSERT_EQ(cards.size(), 1u) << cards.dump();
            json got = cards[0];
            got.erase("icon");
            EXPECT_EQ(got, c.card);
        }
        a->stop();
    }
}

TEST_F(SecuritySnapshot, ExplanationsByTitle) {
    snapshotAfter({
        {"compliance", {{"state", "warn"}, {"items", {{{"label", "Screen lock"}}, {{"label", "Updates"}, {"detail", "2 pending"}}}}}},
        {"device_health", {{"score", 64}, {"grade", "C"}}},
        {"threat_response", {{"score", 90}, {"grade", "A"}, {"factors", {"", "EDR healthy"}}}},
    });
    EXPECT_EQ(agent->explain("Cyber Essentials", "Minor warnings"),
              Rmm::complianceWarnMessage + "\n\nWhat to look at:\n • Screen lock\n • Updates — 2 pending");
    EXPECT_EQ(agent->explain("Device Health", "C · 64/100"),
              "This Mac's health score is 64/100 (grade C). It combines the checks below; a lower score means more "
              "to tidy up.");
    EXPECT_EQ(agent->explain("Threat Response", "A · 90/100"),
              "The threat-response score is 90/100 (grade A). It reflects the security signals below.\n\nWhat to "
              "look at:\n • EDR healthy");
    EXPECT_EQ(agent->explain("Web Filtering", "Active"),
              "DNS web filtering keeps this Mac away from malicious and blocked sites. Status: Active.");
    EXPECT_EQ(agent->explain("VPN", "Off"), "A secure VPN tunnel for this Mac, managed by Quorvell. Status: Off.");
    EXPECT_EQ(agent->explain("Managed Antivirus", "x"), "Antivirus on this Mac, managed by Quorvell. Status: x.");
    EXPECT_EQ(agent->explain("Backup", "Old"), "Backup protection for this Mac. Status: Old.");
    EXPECT_EQ(agent->explain("Firewall", "On"), "The Mac firewall, managed by Quorvell. Status: On.");
    EXPECT_EQ(agent->explain("ZTNA", "Up"), "Zero-trust network access for this Mac. Status: Up.");
    EXPECT_EQ(agent->explain("LAN Zero Trust", "Audit"), "LAN Zero Trust: Audit.");
    EXPECT_EQ(agent->explain("vpn", "Off"), "vpn: Off.");
}

TEST(RmmStatics, BulletsAndToneCodes) {
    EXPECT_EQ(Rmm::bullets({"", ""}), "");
    EXPECT_EQ(Rmm::bullets({}), "");
    EXPECT_EQ(Rmm::bullets({"a", "", "b"}), "\n\nWhat to look at:\n • a\n • b");
    EXPECT_EQ(Rmm::toneCode("good"), "green");
    EXPECT_EQ(Rmm::toneCode("warn"), "amber");
    EXPECT_EQ(Rmm::toneCode("bad"), "red");
    EXPECT_EQ(Rmm::toneCode(""), "grey");
    EXPECT_EQ(Rmm::toneCode("Good"), "grey");
}

TEST(RmmStatics, ComplianceOkExplanationWithoutItemsAndUnknownState) {
    auto a = Rmm::make();
    EXPECT_EQ(a->explain("Cyber Essentials", ""), Rmm::complianceBadMessage);
}

} // namespace
