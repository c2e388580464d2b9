// The Security Centre: the agent's state as cards, the stored snapshot merged with live cards,
// the signatures that spare rebuilding, the window height, quick links, card clicks, and an
// older refresh that finishes late.
#include "main/Theme.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "rmm/Rmm.h"
#include "selfhelp/SecurityDetails.h"
#include "selfhelp/SelfHelpTestEnv.h"

#include <condition_variable>
#include <mutex>

using Card = SecurityDetails::CardInfo;
using qvtest::UiDriver;
using ::testing::ElementsAre;

namespace shtest {
namespace {

// The agent and its neighbours as the test sets them.
struct World {
    std::mutex m;
    Rmm::State state;
    bool paused = false;
    std::string remaining;
    rmm::VpnView vpn;
    std::optional<std::pair<std::string, std::string>> lanzt;
    int pauseSheets = 0;
    std::function<void()> pauseRefresh;

    SecurityDetails::Sources sources() {
        SecurityDetails::Sources s;
        s.state = [this] {
            std::lock_guard<std::mutex> g(m);
            return state;
        };
        s.webfilterPaused = [this] { return paused; };
        s.webfilterRemaining = [this] { return remaining; };
        s.vpn = [this] { return vpn; };
        s.lanztCard = [this] { return lanzt; };
        s.lanztPauseSheet = [this](std::function<void()> refresh) {
            ++pauseSheets;
            pauseRefresh = std::move(refresh);
        };
        s.lanztLockedNote = [] { return std::pair<std::string, std::string>{"LAN Zero Trust", "Locked by IT."}; };
        s.explain = [](const std::string& t, const std::string& st) { return "About " + t + ": " + st; };
        return s;
    }
};

std::vector<std::string> summary(const std::vector<Card>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.title + " | " + c.status + " | " + c.dot + " | " + c.icon);
    return out;
}

class SecurityCentreTest : public SelfHelpTest {
protected:
    World world;
    std::shared_ptr<SecurityDetails> make() {
        auto w = SecurityDetails::create("alice", "Alice's Mac", world.sources());
        w->show();
        drain();
        return w;
    }
    // Titles of the cards on screen, row by row.
    static std::vector<std::vector<std::string>> onScreen(SecurityDetails& w) {
        std::vector<std::vector<std::string>> out;
        for (const auto& row : w.cardStack()->subviews()) {
            std::vector<std::string> titles;
            for (const auto& card : row->subviews()) titles.push_back(card->identifier.substr(5));
            out.push_back(titles);
        }
        return out;
    }
    static std::string statusOf(SecurityDetails& w, const std::string& title) {
        auto card = w.cardStack()->find("card " + title);
        return card ? card->find("status")->displayText() : "";
    }
};

TEST_F(SecurityCentreTest, StateToCards) {
    struct Case {
        std::string name;
        std::function<void(World&)> set;
        std::vector<std::string> cards;
    };
    const Case cases[] = {
        {"nothing before the first check-in", [](World&) {}, {}},
        {"filter paused 40 s",
         [](World& w) {
             w.state.webfilterEnabled = true;
             w.paused = true;
             w.remaining = "a few seconds";
         },
         {"Web Filtering | Paused · a few seconds left | orange | shield.lefthalf.filled"}},
        {"filter paused 90 min",
         [](World& w) {
             w.state.webfilterEnabled = true;
             w.paused = true;
             w.remaining = "1 h 30 min";
         },
         {"Web Filtering | Paused · 1 h 30 min left | orange | shield.lefthalf.filled"}},
        {"filter states",
         [](World& w) {
             w.state.webfilterEnabled = true;
             w.state.webfilterState = "off";
         },
         {"Web Filtering | Not active | orange | shield.lefthalf.filled"}},
        {"filter switched off",
         [](World& w) {
             w.state.webfilterEnabled = true;
             w.state.scWebFilter = false;
         },
         {}},
        {"VPN unassigned", [](World& w) { w.vpn.state = "on"; }, {}},
        {"VPN always-on and off",
         [](World& w) {
             w.vpn = {true, "Office", "off", 0, "", true};
         },
         {"VPN | Always-on · reconnecting | orange | lock.shield"}},
        {"VPN connected",
         [](World& w) {
             w.vpn = {true, "Office", "on", 0, "3m", true};
         },
         {"VPN | Connected · Office · Always-on | green | lock.shield"}},
        {"VPN snoozed, card off", [](World& w) {
             w.vpn = {true, "Office", "snoozed", 0, "", false};
             w.state.scVpn = false;
         },
         {}},
        {"scores 0 and -1",
         [](World& w) {
             w.state.healthScore = 0;
             w.state.healthGrade = "F";
             w.state.healthTone = "bad";
             w.state.threatScore = -1;
         },
         {"Device Health | F · 0/100 | red | waveform.path.ecg"}},
        {"backup unknown and empty",
         [](World& w) { w.state.backupState = Rmm::BackupState{"unknown", "No news", 0}; },
         {"Backup | No news | secondary | externaldrive.badge.timemachine"}},
        {"backup with an empty state", [](World& w) { w.state.backupState = Rmm::BackupState{"", "x", 0}; }, {}},
        {"everything",
         [](World& w) {
             w.state.webfilterEnabled = true;
             w.state.webfilterState = "on";
             w.state.lanztOn = true;
             w.lanzt = std::pair<std::string, std::string>{"amber", "Paused until 14:05"};
             w.vpn = {true, "Office", "snoozed", 0, "", false};
             w.state.complianceState = "warn";
             w.state.avTone = "good";
             w.state.avLabel = "Protected";
             w.state.healthScore = 91;
             w.state.healthGrade = "A";
             w.state.healthTone = "good";
             w.state.threatScore = 40;
             w.state.threatGrade = "D";
             w.state.threatTone = "warn";
             w.state.fwTone = "odd";
             w.state.fwLabel = "On";
             w.state.ztnaTone = "bad";
             w.state.ztnaLabel = "Disconnected";
             w.state.backupState = Rmm::BackupState{"stale", "3 days ago", 0};
         },
         {"Web Filtering | Active | green | shield.lefthalf.filled",
          "LAN Zero Trust | Paused until 14:05 | orange | lock.laptopcomputer",
          "VPN | Snoozed | orange | lock.shield",
          "Cyber Essentials | Minor warnings | orange | checkmark.seal",
          "Managed Antivirus | Protected | green | checkmark.shield",
          "Device Health | A · 91/100 | green | waveform.path.ecg",
          "Threat Response | D · 40/100 | orange | bolt.shield",
          "Firewall | On | secondary | network",
          "ZTNA | Disconnected | red | link",
          "Backup | 3 days ago | orange | externaldrive.badge.timemachine"}},
        {"compliance fail, LAN card without a status",
         [](World& w) {
             w.state.complianceState = "fail";
             w.state.lanztOn = true;
         },
         {"Cyber Essentials | Not compliant | red | checkmark.seal"}},
    };
    auto w = SecurityDetails::create("alice", "Mac", world.sources());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.state = Rmm::State{};
        world.paused = false;
        world.vpn = {};
        world.lanzt.reset();
        c.set(world);
        EXPECT_EQ(summary(w->gatherCards()), c.cards);
    }
}

TEST_F(SecurityCentreTest, SnapshotCardsStayUntilALiveCardOfTheirTitleArrives) {
    platform::defaults().set(
        Rmm::snapshotKey,
        {{"cards",
          {{{"icon", "externaldrive.badge.timemachine"}, {"title", "Backup"}, {"status", "Yesterday"}, {"dot", "amber"}},
           {{"icon", "lock.shield"}, {"title", "VPN"}, {"status", "Off"}, {"dot", "grey"}},
           {{"icon", "x"}, {"title", "Retired card"}, {"status", "?"}, {"dot", "green"}},
           {{"icon", "network"}, {"title", "Firewall"}, {"status", "On"}, {"dot", "green"}}}},
         {"shortcuts", {{{"label", "Portal"}, {"icon", "portal"}, {"url", "https://portal.example.com"}},
                        {{"label", ""}, {"icon", "x"}, {"url", "https://x.example.com"}}}},
         {"showShortcuts", true}});
    world.vpn = {true, "Office", "on", 0, "", false};
    auto w = make();
    EXPECT_THAT(onScreen(*w), ElementsAre(ElementsAre("VPN", "Backup"), ElementsAre("Firewall")));
    EXPECT_EQ(statusOf(*w, "VPN"), "Connected · Office");
    EXPECT_EQ(statusOf(*w, "Backup"), "Yesterday");
    EXPECT_EQ(w->cardStack()->find("card Backup")->find("dot")->layer.fill,
              platform::UiColor::named(platform::SystemColor::Orange));
    ASSERT_EQ(w->shortcutRow()->subviews().size(), 1u);
    EXPECT_TRUE(w->shortcutRow()->find("https://portal.example.com"));

    // The server turned the backup card off: no live card replaces the snapshot's.
    world.state.backupState = Rmm::BackupState{"ok", "Today", 0};
    world.state.scBackup = false;
    platform::notificationCenter().post(Rmm::changed);
    drain();
    EXPECT_EQ(statusOf(*w, "Backup"), "Yesterday");
}

TEST_F(SecurityCentreTest, UnreadableOrEmptySnapshotsStartEmptyWithTheEmptyLinksLine) {
    for (const nlohmann::json& snap : {nlohmann::json("junk"), nlohmann::json{{"cards", 5}, {"showShortcuts", false}},
                                       nlohmann::json{{"cards", {1, 2}}}}) {
        SCOPED_TRACE(snap.dump());
        platform::defaults().set(Rmm::snapshotKey, snap);
        auto w = make();
        EXPECT_TRUE(w->cardStack()->subviews().empty());
        EXPECT_FALSE(w->shortcutRow()->hidden());
        EXPECT_EQ(w->shortcutRow()->find("no-links")->displayText(), "No quick links set in DO DUV yet.");
        EXPECT_EQ(w->window()->contentSize().height, 314);  // one row reserved, quick links on
    }
}

TEST_F(SecurityCentreTest, FiveCardsThreeRowsAndTheHeightFormula) {
    EXPECT_EQ(SecurityDetails::neededHeight(0, true), 108 + 56 + 150);
    EXPECT_EQ(SecurityDetails::neededHeight(1, false), 108 + 56 + 60);
    EXPECT_EQ(SecurityDetails::neededHeight(5, true), 3 * 108 + 2 * 14 + 56 + 150);
    EXPECT_EQ(SecurityDetails::neededHeight(10, false), 5 * 108 + 4 * 14 + 56 + 60);

    world.state.complianceState = "ok";
    world.state.avTone = "good";
    world.state.healthScore = 80;
    world.state.fwTone = "good";
    world.state.ztnaTone = "good";
    auto w = make();
    EXPECT_THAT(onScreen(*w), ElementsAre(ElementsAre("Cyber Essentials", "Managed Antivirus"),
                                          ElementsAre("Device Health", "Firewall"), ElementsAre("ZTNA")));
    const auto rows = w->cardStack()->subviews();
    EXPECT_EQ(rows[2]->subviews()[0]->frame().width, rows[2]->frame().width);  // the single card takes the row
    EXPECT_LT(rows[0]->subviews()[0]->frame().width, rows[0]->frame().width / 2);
    const platform::Rect before = w->window()->frame();
    EXPECT_EQ(w->window()->contentSize().height, 558);
    EXPECT_EQ(w->window()->frame().width, 720);

    // One card fewer: two rows, the top edge stays where it was.
    world.state.ztnaTone.clear();
    platform::notificationCenter().post(Rmm::changed);
    drain();
    EXPECT_EQ(w->window()->contentSize().height, 558 - 122);
    EXPECT_EQ(w->window()->frame().y + w->window()->frame().height, before.y + before.height);

    // Links switched off by the agent: row and line hidden at once; the height follows at the
    // next change of the cards, reserving 60 instead of 150.
    world.state.scShortcuts = false;
    world.state.trayShortcuts = {{"Portal", "portal", "https://portal.example.com"}};
    platform::notificationCenter().post(Rmm::changed);
    drain();
    EXPECT_TRUE(w->shortcutRow()->hidden());
    EXPECT_TRUE(w->separator()->hidden());
    EXPECT_EQ(w->window()->contentSize().height, 558 - 122);
    world.state.ztnaTone = "good";
    platform::notificationCenter().post(Rmm::changed);
    drain();
    EXPECT_EQ(w->window()->contentSize().height, 3 * 108 + 2 * 14 + 56 + 60);
}

TEST_F(SecurityCentreTest, SignaturesSpareRebuildsUntilSomethingOrTheThemeChanges) {
    world.state.healthScore = 80;
    world.state.trayShortcuts = {{"Portal", "portal", "https://portal.example.com"}};
    auto w = make();
    ASSERT_EQ(w->cardBuilds(), 1);
    ASSERT_EQ(w->shortcutBuilds(), 1);
    auto card = w->cardStack()->find("card Device Health");
    platform::notificationCenter().post(Rmm::changed);
    drain();
    EXPECT_EQ(w->cardBuilds(), 1);
    EXPECT_EQ(w->shortcutBuilds(), 1);
    EXPECT_EQ(w->cardStack()->find("card Device Health"), card);

    world.state.healthScore = 81;
    platform::notificationCenter().post(Rmm::changed);
    drain();
    EXPECT_EQ(w->cardBuilds(), 2);
    EXPECT_EQ(w->shortcutBuilds(), 1);
    EXPECT_EQ(statusOf(*w, "Device Health"), " · 81/100");

    Theme::set(Theme::Mode::light);
    drain();
    EXPECT_EQ(w->cardBuilds(), 3);
    EXPECT_EQ(w->shortcutBuilds(), 2);
    EXPECT_EQ(UiDriver::find<platform::Button>(*w->window(), "theme")->title, Theme::moonTitle(w->window().get()));
}

TEST_F(SecurityCentreTest, QuickLinksOpenOnlyWebAddresses) {
    world.state.trayShortcuts = {{"Portal", "portal", "https://portal.example.com/x"},
                                 {"Files", "Globe", "file:///etc/passwd"},
                                 {"Odd", "wrench", "javascript:alert(1)"},
                                 {"Plain", "star", "HTTP://status.example.com"}};
    auto w = make();
    auto row = w->shortcutRow();
    ASSERT_EQ(row->subviews().size(), 4u);
    auto button = [&](const std::string& url) { return row->findAs<platform::Button>(url); };
    EXPECT_EQ(button("https://portal.example.com/x")->image, "person.badge.key");
    EXPECT_EQ(button("file:///etc/passwd")->image, "link");  // icon words are compared exactly
    EXPECT_EQ(button("javascript:alert(1)")->image, "wrench.and.screwdriver");
    EXPECT_EQ(button("https://portal.example.com/x")->tint, SecurityDetails::qvOrange());
    for (const char* url : {"https://portal.example.com/x", "file:///etc/passwd", "javascript:alert(1)",
                            "HTTP://status.example.com"})
        EXPECT_TRUE(UiDriver::clickView(*button(url)));
    EXPECT_EQ(ui->openedUrls(), (std::vector<std::string>{"https://portal.example.com/x", "HTTP://status.example.com"}));
}

TEST_F(SecurityCentreTest, CardClicksExplainOrOfferThePause) {
    world.state.fwTone = "good";
    world.state.fwLabel = "On";
    world.state.lanztOn = true;
    world.lanzt = std::pair<std::string, std::string>{"green", "Enforcing"};
    auto w = make();
    auto fw = w->cardStack()->find("card Firewall");
    EXPECT_EQ(fw->toolTip, "Click for an explanation");
    ASSERT_TRUE(UiDriver::clickView(*fw));
    ASSERT_EQ(ui->sheets().size(), 1u);
    EXPECT_EQ(ui->sheets()[0].message, "Firewall");
    EXPECT_EQ(ui->sheets()[0].informative, "About Firewall: On");
    EXPECT_EQ(ui->sheets()[0].buttons, std::vector<std::string>{"OK"});
    ui->answerSheet(platform::alertFirstButton);

    auto lan = w->cardStack()->find("card LAN Zero Trust");
    EXPECT_EQ(lan->toolTip, "Click for options");
    UiDriver::clickView(*lan);  // neither pausable nor locked: explained with the status it showed
    EXPECT_EQ(ui->sheets().back().informative, "About LAN Zero Trust: Enforcing");
    ui->answerSheet(platform::alertFirstButton);

    world.state.lanztPauseMode = "locked";
    UiDriver::clickView(*lan);
    EXPECT_EQ(ui->sheets().back().informative, "Locked by IT.");
    ui->answerSheet(platform::alertFirstButton);

    world.state.lanztCanPause = true;
    UiDriver::clickView(*lan);
    EXPECT_EQ(world.pauseSheets, 1);
    EXPECT_EQ(ui->sheets().size(), 3u);
    world.lanzt = std::pair<std::string, std::string>{"amber", "Paused until 15:00"};
    world.pauseRefresh();  // the sheet's refresh after a pause
    drain();
    EXPECT_EQ(statusOf(*w, "LAN Zero Trust"), "Paused until 15:00");

    bool hamburger = false;
    w->onHamburger = [&](platform::View&) { hamburger = true; };
    EXPECT_TRUE(UiDriver::clickIn(*w->window(), "menu"));
    EXPECT_TRUE(hamburger);
    EXPECT_EQ(UiDriver::text(*w->window(), "host"), "Alice's Mac");
}

// On the real queues: a gathering that started first but finishes last is dropped.
TEST(SecurityCentreRace, AnOlderRefreshNeverReplacesANewerOne) {
    PlatformSandbox sb;
    auto ui = qvtest::UiDriver::install();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int calls = 0;
    SecurityDetails::Sources s;
    s.state = [&] {
        std::unique_lock<std::mutex> lk(m);
        const int n = ++calls;
        cv.notify_all();
        if (n == 2) cv.wait(lk, [&] { return release; });
        Rmm::State st;
        st.healthScore = n;
        return st;
    };
    auto w = SecurityDetails::create("u", "h", s);
    ASSERT_TRUE(::runMainUntil([&] { return w->settled() == 1; }));
    w->refresh();  // blocks in the agent's state until released
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return calls == 2; }));
    }
    w->refresh();
    ASSERT_TRUE(::runMainUntil([&] { return w->settled() == 2; }));
    auto status = [&] { return w->cardStack()->find("card Device Health")->find("status")->displayText(); };
    EXPECT_EQ(status(), " · 3/100");
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(::runMainUntil([&] { return w->settled() == 3; }));
    EXPECT_EQ(status(), " · 3/100");
    EXPECT_EQ(w->cardBuilds(), 2);
}

} // namespace
} // namespace shtest
