// The staff edition's menus against their golden text (tests/fixtures/menus): the main menu
// section by section, the overflow menu and the fix rows.
#include "tray/MenuGolden.h"

#include "main/Theme.h"

namespace traytest {
namespace {

class StaffGolden : public MenuGoldenTest, public ::testing::WithParamInterface<GoldenCase<StaffGolden>> {
public:
    using C = GoldenCase<StaffGolden>;

    void filtering(const std::string& state, bool forwarderRoute = false) {
        rmm->mirror.webfilterEnabled = true;
        rmm->mirror.webfilterState = state;
        rmm->forwarderRoute = forwarderRoute;
        webfilter->built = profile->built = dnsProxy->built = true;
    }
    void vpnView(const std::string& state, bool armed = false, int64_t until = 0, const std::string& uptime = "") {
        vpn->current.assigned = true;
        vpn->current.name = "Office";
        vpn->current.state = state;
        vpn->current.armed = armed;
        vpn->current.until = until;
        vpn->current.uptime = uptime;
    }
    void screen(const std::string& state, bool pending = false, bool filtering = true, const std::string& line = "") {
        screenTime->current.enabled = true;
        screenTime->current.state = state;
        screenTime->current.requestPending = pending;
        screenTime->current.filteringActive = filtering;
        screenTime->line = line;
    }
    void offer(const std::string& sha) { app->macUpdate = AppController::MacUpdate{"1.38.0", "https://dl.example.test/qv-1.38.0.pkg", sha}; }
    void compliance(const std::string& state, int items) {
        rmm->mirror.complianceState = state;
        for (int i = 1; i <= items; ++i) rmm->mirror.complianceItems.emplace_back("Control " + std::to_string(i), "detail");
    }

    static std::vector<C> cases() {
        const std::string M = "staff-main.txt", O = "staff-overflow.txt", F = "fix-items.txt";
        return {
            {M, "signed-out", C::Main, [](StaffGolden& t) { t.app->setKey(std::nullopt); }},
            {M, "signed-in", C::Main, {}},
            {M, "empty-key", C::Main, [](StaffGolden& t) { t.app->setKey(std::string()); }},
            {M, "empty-user-name", C::Main, [](StaffGolden& t) { t.app->userName.clear(); }},
            {M, "sgn-missing", C::Main, [](StaffGolden& t) { t.rmm->mirror.sgnMissing = true; }},
            {M, "update-with-checksum", C::Main, [](StaffGolden& t) { t.offer("ab12"); }},
            {M, "update-busy", C::Main, [](StaffGolden& t) {
                 t.offer("ab12");
                 t.updaterRunning();
             }},
            {M, "update-without-checksum", C::Main, [](StaffGolden& t) { t.offer(""); }},
            {M, "wf-paused", C::Main, [](StaffGolden& t) {
                 t.filtering("on");
                 t.webfilter->paused = true;
                 t.webfilter->pauseLeft = "12 min";
                 t.rmm->mirror.webfilterMayPause = true;
             }},
            {M, "wf-paused-forwarder", C::Main, [](StaffGolden& t) {
                 t.filtering("off", true);
                 t.webfilter->paused = true;
                 t.webfilter->pauseLeft = "12 min";
             }},
            {M, "wf-forwarder-active", C::Main, [](StaffGolden& t) {
                 t.filtering("on", true);
                 t.dnsProxy->active = true;
                 t.profile->trusted = false;
                 t.rmm->mirror.webfilterMayPause = true;
             }},
            {M, "wf-forwarder-stale", C::Main, [](StaffGolden& t) {
                 t.filtering("off", true);
                 t.dnsProxy->stale = true;
             }},
            {M, "wf-forwarder-switch", C::Main, [](StaffGolden& t) { t.filtering("on", true); }},
            {M, "wf-forwarder-turn-on", C::Main, [](StaffGolden& t) { t.filtering("unknown", true); }},
            {M, "wf-on", C::Main, [](StaffGolden& t) {
                 t.filtering("on");
                 t.profile->trusted = false;
             }},
            {M, "wf-off", C::Main, [](StaffGolden& t) { t.filtering("off"); }},
            {M, "wf-checking", C::Main, [](StaffGolden& t) { t.filtering("unknown"); }},
            {M, "wf-released", C::Main, [](StaffGolden& t) {
                 t.filtering("on");
                 t.webfilter->released = true;
                 t.webfilter->releaseLeft = "4 min";
             }},
            {M, "vpn-armed-on", C::Main, [](StaffGolden& t) { t.vpnView("on", true, 0, "2h 10m"); }},
            {M, "vpn-armed-off", C::Main, [](StaffGolden& t) { t.vpnView("off", true); }},
            {M, "vpn-on", C::Main, [](StaffGolden& t) { t.vpnView("on"); }},
            {M, "vpn-snoozed-reboot", C::Main, [](StaffGolden& t) { t.vpnView("snoozed", false, 0); }},
            {M, "vpn-snoozed-until", C::Main, [](StaffGolden& t) { t.vpnView("snoozed", false, 1700003000); }},
            {M, "vpn-off", C::Main, [](StaffGolden& t) { t.vpnView("off"); }},
            {M, "st-ok", C::Main, [](StaffGolden& t) { t.screen("ok"); }},
            {M, "st-warn", C::Main, [](StaffGolden& t) { t.screen("warn", false, true, "⏳ Screen time: 10 min left"); }},
            {M, "st-warn-pending", C::Main, [](StaffGolden& t) { t.screen("warn", true, true, "⏳ Screen time: 10 min left"); }},
            {M, "st-over", C::Main, [](StaffGolden& t) { t.screen("over"); }},
            {M, "st-over-pending", C::Main, [](StaffGolden& t) { t.screen("over", true); }},
            {M, "st-outside-unfiltered", C::Main, [](StaffGolden& t) { t.screen("outside_hours", false, false); }},
            {M, "notice", C::Main, [](StaffGolden& t) { t.consent->due = true; }},
            {M, "low-disk", C::Main, [](StaffGolden& t) {
                 t.app->lowDiskGB = 7;
                 t.fixes->built = true;
                 Brand::update(std::nullopt, JsonDict{{"self_fix", false}});
             }},
            {M, "permissions", C::Main, [](StaffGolden& t) {
                 t.shots->on = true;
                 t.shots->permitted = false;
                 t.permissions->granted = false;
             }},
            {M, "assistant-and-chat", C::Main, [](StaffGolden& t) {
                 t.app->assistantOn = true;
                 t.app->assistantName = "Ava";
                 t.app->teamUnread = 3;
             }},
            {M, "admin-active", C::Main, [](StaffGolden& t) { t.app->elevateActiveSecs = 59; }},
            {M, "admin-pending", C::Main, [](StaffGolden& t) { t.app->elevatePendingSecs = 125; }},
            {M, "admin-may-request", C::Main, [](StaffGolden& t) { t.app->mayRequestAdmin = true; }},
            {M, "security-centre-off", C::Main, [](StaffGolden& t) {
                 Brand::update(std::nullopt, JsonDict{{"security_centre", false}});
             }},

            {O, "base", C::Overflow, {}},
            {O, "compliance-warn-6", C::Overflow, [](StaffGolden& t) { t.compliance("warn", 6); }},
            {O, "compliance-warn-7", C::Overflow, [](StaffGolden& t) { t.compliance("warn", 7); }},
            {O, "compliance-ok", C::Overflow, [](StaffGolden& t) { t.compliance("ok", 7); }},
            {O, "compliance-fail", C::Overflow, [](StaffGolden& t) { t.compliance("fail", 2); }},
            {O, "zero-trust", C::Overflow, [](StaffGolden& t) {
                 t.app->ztActive = true;
                 t.app->ztMayPause = true;
             }},
            {O, "zero-trust-paused", C::Overflow, [](StaffGolden& t) {
                 t.app->ztActive = t.app->ztPaused = t.app->ztMayPause = true;
             }},
            {O, "links", C::Overflow, [](StaffGolden& t) {
                 t.app->links = {{"desk", "https://desk.example.test/"},         {"tools", "https://tools.example.test/"},
                                 {"rmm", "https://rmm.example.test/"},           {"chats", "https://psa.example.test/chats"},
                                 {"calls", "https://psa.example.test/calls"},    {"tray", "https://psa.example.test/tray/42"},
                                 {"new", "https://psa.example.test/new-ticket"}};
                 t.app->waitingChats = 2;
             }},
            {O, "server-http", C::Overflow, [](StaffGolden&) {
                 Config::setServer("http://127.0.0.1:8080");
                 Config::setOpenCalls(false);
                 Theme::setModeValue(Theme::Mode::dark);
             }},
            {O, "rmm-just-now", C::Overflow, [](StaffGolden& t) {
                 t.rmm->mirror.lastCheckin = t.vt.now() - 59;
                 t.rmm->mirror.probeEnabled = true;
                 t.rmm->mirror.lastError = "ignored while a check-in time exists";
             }},
            {O, "rmm-minutes", C::Overflow, [](StaffGolden& t) {
                 t.rmm->mirror.lastCheckin = t.vt.now() - 61;
                 t.rmm->mirror.probeEnabled = true;
             }},
            {O, "rmm-error", C::Overflow, [](StaffGolden& t) { t.rmm->mirror.lastError = "no answer"; }},
            {O, "tickets-cuts", C::Overflow, [](StaffGolden& t) {
                 auto ticket = [](const std::string& n, const std::string& prio, const std::string& subject,
                                  const std::string& client, const std::string& url) {
                     return JsonDict{{"number", n}, {"priorityLabel", prio}, {"subject", subject}, {"client", client}, {"url", url}};
                 };
                 t.app->tickets = {
                     ticket("S-1", "P1", "Mail sync stalls after the macOS update on Monda", "Harbourside Dental Group",
                            "https://psa.example.test/t/1"),
                     ticket("S-2", "P2", "Shared drive disconnects whenever the VPN reconne", "Northgate Joinery Worksho",
                            "https://psa.example.test/t/2"),
                     ticket("S-3", "P1", "No address", "Acme", ""),
                     ticket("S-4", "P3", "Printer queue stuck", "", "https://psa.example.test/t/4"),
                 };
             }},

            {F, "laptop-saver-on", C::FixItems, [](StaffGolden& t) {
                 t.fixRows();
                 t.battery->laptop = t.battery->on = true;
             }},
            {F, "laptop-saver-off", C::FixItems, [](StaffGolden& t) {
                 t.fixRows();
                 t.battery->laptop = true;
             }},
            {F, "desktop", C::FixItems, [](StaffGolden& t) { t.fixRows(); }},
            {F, "renamed", C::FixItems, {}},  // built by the test below
            {F, "self-fix-off", C::FixItems, [](StaffGolden& t) {
                 t.fixRows();
                 t.battery->laptop = true;
                 Brand::update(std::nullopt, JsonDict{{"self_fix", false}});
             }},
            {F, "not-built", C::FixItems, [](StaffGolden& t) { t.battery->laptop = true; }},
            {F, "tools-only", C::FixItems, [](StaffGolden& t) {
                 t.selfHelp->built = true;
                 t.battery->laptop = true;
             }},
        };
    }
};

TEST_P(StaffGolden, MatchesTheTable) {
    if (GetParam().name == "renamed") {
        // A brand text fix that renames a row re-sorts its group by the new title.
        fixRows();
        platform::Menu m;
        app->addFixItems(m, [](const std::string& s) { return s == "Restart Outlook" ? "Close and reopen Outlook" : s; });
        EXPECT_EQ(joined(platform::describeMenu(m)), joined(readGolden("fix-items.txt").at("renamed")));
        return;
    }
    checkGolden<StaffGolden>(*this, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Menus, StaffGolden, ::testing::ValuesIn(StaffGolden::cases()), goldenCaseName<StaffGolden>);

TEST(StaffGoldenFiles, EveryBlockHasACase) { expectEveryBlockTested(StaffGolden::cases()); }

} // namespace
} // namespace traytest
