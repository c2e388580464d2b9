// What rides on the status reply: staff alerts, the restart request, the low-disk warning and
// (staff edition) the sign-in reminder switched off. Virtual time, zone UTC+5:30.
#include "tray/TrayTestEnv.h"

#include "inventory/MacFacts.h"
#include "platform/Paths.h"
#include "support/ScriptedRunner.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class ChecksTest : public TrayTest {
public:
    qvtest::ScopedRunner runner;
    std::string previousTz;

    void SetUp() override {
        TrayTest::SetUp();
        const char* tz = std::getenv("TZ");
        previousTz = tz ? tz : "";
        ::setenv("TZ", "IST-5:30", 1);
        ::tzset();
        ui->requestNotificationPermission(true, true, {});
        app = std::make_shared<AppController>(features());
        app->setKey(std::string("KEY-1"));
    }
    void TearDown() override {
        TrayTest::TearDown();
        if (previousTz.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", previousTz.c_str(), 1);
        ::tzset();
    }

    std::string requestFile() { return platform::path(AppController::restartRequestPath); }
    void writeRequest(int64_t created, int64_t deadline, size_t padTo = 0) {
        std::string body = nlohmann::json{{"created", created}, {"deadline", deadline}}.dump();
        if (body.size() < padTo) body.append(padTo - body.size(), ' ');
        ASSERT_TRUE(platform::makeDirs(platform::path("/Users/Shared/Quorvell"), 0777));
        ::unlink(requestFile().c_str());
        ASSERT_TRUE(platform::writeFileAtomic(requestFile(), body, 0644));
    }
    int64_t now() { return static_cast<int64_t>(vt.now()); }
    // Marks the current menu so that a rebuild shows.
    void markMenu() { app->currentMenu.title = "marked"; }
    bool rebuilt() { return app->currentMenu.title != "marked"; }
};

TEST_F(ChecksTest, CallRemindersFormTheirSecondLine) {
    // 1700000000 is 03:43 on 15 November in UTC+5:30.
    app->handleReminders({{{"id", 1}, {"name", "Dana"}, {"phone", "+44 1"}, {"ref", ""}, {"at", 1700000000}},
                          {{"id", 2}, {"name", "Lee"}, {"ref", "T-9"}, {"at", 1700000000}, {"url", "https://psa.example/t/9"}},
                          {{"id", 3}, {"name", "Sam"}, {"ref", "T-3"}},
                          {{"id", 4}, {"name", "Kim"}},
                          {{"id", 1}, {"name", "Dana again"}}});
    auto posted = ui->posted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].title, "Call this person");
    EXPECT_EQ(posted[0].body, "Dana · +44 1\nat 03:43");
    EXPECT_EQ(posted[1].body, "Lee\nTicket T-9 · at 03:43");
    EXPECT_EQ(posted[1].userInfo["url"], "https://psa.example/t/9");
    EXPECT_EQ(posted[2].body, "Sam\nTicket T-3");
    EXPECT_EQ(posted[3].body, "Kim");
    EXPECT_EQ(postedPids(), (std::vector<std::string>{"callremind-1", "callremind-2", "callremind-3", "callremind-4"}));

    // With the option off a new reminder is remembered and never shown, also once it is back on.
    Config::setOption(Config::popupRemindersKey, false);
    app->handleReminders({{{"id", 5}, {"name", "Ola"}}});
    Config::setOption(Config::popupRemindersKey, true);
    app->handleReminders({{{"id", 5}, {"name", "Ola"}}});
    EXPECT_EQ(ui->posted().size(), 4u);
    EXPECT_TRUE(app->seen.reminders.count(5));
}

TEST_F(ChecksTest, LunchMessageOncePerDay) {
    for (int i = 0; i < 3; ++i) {
        app->handleLunchAlert("Lunch rota: Robin covers the phones.");
        app->handleLunchAlert("");
        vt.advance(3600);
    }
    ASSERT_EQ(ui->posted().size(), 1u);
    auto n = ui->posted()[0];
    EXPECT_EQ(n.userInfo["pid"], "lunch-2023-11-15");
    EXPECT_EQ(n.title, "Quorvell lunch procedure");
    EXPECT_EQ(n.body, "Lunch rota: Robin covers the phones.\nLunch is 12–2pm — clock out and back in on time");
    vt.advance(86400);
    app->handleLunchAlert("Lunch rota: Robin covers the phones.");
    EXPECT_EQ(postedPids(), (std::vector<std::string>{"lunch-2023-11-15", "lunch-2023-11-16"}));
}

TEST_F(ChecksTest, TicketSlaAlerts) {
    auto ticket = [&](int64_t dueIn, int64_t warn) {
        return JsonDict{{"id", 7},          {"number", "T-7"},    {"subject", "Mail down"}, {"client", "Acme"},
                        {"url", "https://psa.example/t/7"}, {"slaDue", now() + dueIn}, {"slaWarnMins", warn},
                        {"slaKind", "resolve"}};
    };
    app->handleTicketSla({ticket(360, 0)});  // 6 minutes away, default warning 5 minutes
    EXPECT_THAT(ui->posted(), IsEmpty());
    JsonDict soon = ticket(240, 0);
    app->handleTicketSla({soon});
    app->handleTicketSla({soon});
    ASSERT_EQ(ui->posted().size(), 1u);
    EXPECT_EQ(ui->posted()[0].title, "SLA breaching soon");
    EXPECT_EQ(ui->posted()[0].body, "T-7 · resolution SLA due 03:47\nMail down · Acme");
    vt.advance(300);
    app->handleTicketSla({soon});
    app->handleTicketSla({soon});
    ASSERT_EQ(ui->posted().size(), 2u);
    EXPECT_EQ(ui->posted()[1].title, "SLA breached");
    EXPECT_EQ(ui->posted()[1].body, "T-7 · resolution SLA overdue\nMail down · Acme");
    EXPECT_EQ(postedPids(), (std::vector<std::string>{"sla-7", "sla-7"}));

    // First response: passed once per run; a deadline of 0 never alerts.
    JsonDict waiting = {{"id", 8}, {"number", "T-8"}, {"subject", "Printer"}, {"needsResponse", true},
                        {"responseDeadline", now() - 1}, {"responseMins", 0}};
    JsonDict never = {{"id", 9}, {"needsResponse", true}, {"responseDeadline", 0}};
    app->handleTicketSla({waiting, never});
    app->handleTicketSla({waiting, never});
    ASSERT_EQ(ui->posted().size(), 3u);
    EXPECT_EQ(ui->posted()[2].title, "Client still waiting");
    EXPECT_EQ(ui->posted()[2].body, "T-8 · 15 min first-response passed\nPrinter");
}

TEST_F(ChecksTest, RestartOffersLaterChoicesByTimeLeft) {
    runner->onSh(AppController::restartLine, qvtest::ok());
    struct Case {
        int64_t left;
        std::vector<std::string> buttons;
    };
    for (const auto& c : {Case{70 * 60, {"Restart now"}}, Case{2 * 3600, {"Restart now", "In 1 hour"}},
                          Case{5 * 3600, {"Restart now", "In 1 hour", "In 4 hours"}}}) {
        app->nextRestartAsk = 0;
        writeRequest(now() - 100, now() + c.left);
        ui->answerNextAlert(platform::alertFirstButton + int(c.buttons.size()) - 1);
        app->checkRestartRequest();
        auto a = ui->alerts().back();
        EXPECT_EQ(a.buttons, c.buttons);
    }
    auto a = ui->alerts().back();
    EXPECT_EQ(a.message, "Your Mac needs to restart to finish updates");
    // 5 hours from 22:13 UTC: 08:43 on Wednesday in UTC+5:30.
    EXPECT_EQ(a.informative, "Quorvell has installed updates that keep this Mac secure. Save your work and restart now, "
                             "or choose a better time. It will restart automatically by Wednesday 08:43.");
}

TEST_F(ChecksTest, InFourHoursHoldsAcrossReplies) {
    writeRequest(now() - 100, now() + 6 * 3600);
    ui->answerNextAlert(platform::alertThirdButton);
    app->checkRestartRequest();
    ASSERT_EQ(ui->alerts().size(), 1u);
    for (int i = 0; i < 4 * 60 - 1; ++i) {
        vt.advance(60);
        app->checkRestartRequest();  // a status reply a minute
    }
    EXPECT_EQ(ui->alerts().size(), 1u);
    vt.advance(60);
    ui->answerNextAlert(platform::alertSecondButton);
    app->checkRestartRequest();
    EXPECT_EQ(ui->alerts().size(), 2u);
}

TEST_F(ChecksTest, RestartNowRunsTheRestartAndAsksAgainAfterTenMinutes) {
    writeRequest(now() - 100, now() + 3 * 3600);
    runner->onSh(AppController::restartLine, qvtest::failed(-1, "Could not start /bin/sh"));
    ui->answerNextAlert(platform::alertFirstButton);
    app->checkRestartRequest();
    ASSERT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(runner->calls()[0].timeout, 30);
    vt.advance(599);
    app->checkRestartRequest();
    EXPECT_EQ(ui->alerts().size(), 1u);
    vt.advance(1);
    ui->answerNextAlert(platform::alertSecondButton);
    app->checkRestartRequest();
    EXPECT_EQ(ui->alerts().size(), 2u);
}

TEST_F(ChecksTest, ARestartRequestIsIgnoredWhenItCannotApply) {
    struct Case {
        const char* name;
        std::function<void(ChecksTest&)> arrange;
    };
    std::vector<Case> cases = {
        {"no file", [](ChecksTest&) {}},
        {"created 0", [](ChecksTest& t) { t.writeRequest(0, t.now() + 3600); }},
        {"deadline past", [](ChecksTest& t) { t.writeRequest(t.now() - 100, t.now()); }},
        {"booted after the request", [](ChecksTest& t) {
             t.writeRequest(t.now() - 3600, t.now() + 3600);
             t.sb.system().boot = double(t.now() - 3600 + 61);
         }},
        {"not JSON", [](ChecksTest& t) {
             t.writeRequest(1, 2);
             ASSERT_TRUE(platform::writeFileAtomic(t.requestFile(), "restart please", 0644));
         }},
        {"over 64 KiB", [](ChecksTest& t) { t.writeRequest(t.now() - 100, t.now() + 3600, 64 * 1024 + 1); }},
        {"a symlink", [](ChecksTest& t) {
             t.writeRequest(t.now() - 100, t.now() + 3600);
             std::string real = t.sb.tempDir() + "/elsewhere.json";
             ASSERT_EQ(::rename(t.requestFile().c_str(), real.c_str()), 0);
             ASSERT_EQ(::symlink(real.c_str(), t.requestFile().c_str()), 0);
         }},
        {"a FIFO", [](ChecksTest& t) {
             t.writeRequest(t.now() - 100, t.now() + 3600);
             ::unlink(t.requestFile().c_str());
             ASSERT_EQ(::mkfifo(t.requestFile().c_str(), 0666), 0);  // opening it for reading would block
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sb.system().boot = 1699990000;
        app->nextRestartAsk = 0;
        c.arrange(*this);
        app->checkRestartRequest();  // the driver is strict: an alert fails the test
        EXPECT_THAT(ui->alerts(), IsEmpty());
    }
    // Exactly 64 KiB is read; a boot 60 s after the request does not count as a restart.
    sb.system().boot = double(now() - 3600 + 60);
    writeRequest(now() - 3600, now() + 3600, 64 * 1024);
    ui->answerNextAlert(platform::alertSecondButton);
    app->checkRestartRequest();
    EXPECT_EQ(ui->alerts().size(), 1u);
}

TEST_F(ChecksTest, AReplyWhileTheRestartAlertIsOpenOpensNoSecondAlert) {
    writeRequest(now() - 100, now() + 3 * 3600);
    int shown = 0;
    ui->setAlertHandler([&](const platform::Alert&) -> std::optional<platform::AlertAnswer> {
        ++shown;
        app->checkRestartRequest();  // a status reply applied meanwhile
        platform::AlertAnswer a;
        a.button = platform::alertSecondButton;
        return a;
    });
    app->checkRestartRequest();
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(app->restartAsking);
}

TEST_F(ChecksTest, LowDiskThresholds) {
    struct Case {
        double available, total;
        int64_t gb;
    };
    for (const auto& c : {Case{7999999999, 2e12, 7}, Case{9e9, 100e9, 0}, Case{50e9, 1e12, 50}, Case{-5, 1e12, 0}}) {
        volume->volume = MacFacts::System::Volume{c.total, c.available};
        app->checkDiskSpace();
        EXPECT_EQ(app->lowDiskGB, c.gb) << c.available << " of " << c.total;
    }
    // Warned once that day, with the first reading.
    ASSERT_EQ(ui->posted().size(), 1u);
    EXPECT_EQ(ui->posted()[0].title, "Low disk space");
    EXPECT_EQ(ui->posted()[0].body,
              "Only 7 GB free on this Mac. Use the Quorvell menu → Fix a problem → Clear temporary files, or ask us for help.");
    // Unreadable volumes change nothing.
    for (auto v : {std::optional<MacFacts::System::Volume>{}, std::optional<MacFacts::System::Volume>{{0.0, 1e9}},
                   std::optional<MacFacts::System::Volume>{{std::nullopt, 1e9}}}) {
        volume->volume = v;
        app->checkDiskSpace();
        EXPECT_EQ(app->lowDiskGB, 0);
    }
}

TEST_F(ChecksTest, LowDiskRebuildsTheMenuOnlyWhenItFlips) {
    volume->volume = MacFacts::System::Volume{1e12, 5e9};
    markMenu();
    app->checkDiskSpace();
    EXPECT_TRUE(rebuilt());
    markMenu();
    volume->volume = MacFacts::System::Volume{1e12, 4e9};
    app->checkDiskSpace();
    EXPECT_FALSE(rebuilt());
    EXPECT_EQ(app->lowDiskGB, 4);
    volume->volume = MacFacts::System::Volume{1e12, 5e11};
    app->checkDiskSpace();
    EXPECT_TRUE(rebuilt());
    EXPECT_EQ(ui->posted().size(), 1u);
    vt.advance(86400);
    volume->volume = MacFacts::System::Volume{1e12, 5e9};
    app->checkDiskSpace();
    EXPECT_EQ(ui->posted().size(), 2u);
}

TEST_F(ChecksTest, TheStaffEditionHasNoSignInReminder) {
    app->applySignInPrompt(JsonDict{{"show", true}, {"first", 10}, {"every", 300}});
    EXPECT_FALSE(app->spShow);
    vt.advance(3600);
    EXPECT_THAT(ui->alerts(), IsEmpty());
}

} // namespace
} // namespace traytest
