// The customer edition's sign-in reminder, in virtual time.
#include "tray/TrayTestEnv.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class SignInReminderTest : public TrayTest {
public:
    void SetUp() override {
        TrayTest::SetUp();
        app = std::make_shared<AppController>(features());
        app->setKey(std::string("CUST-KEY"));
    }
    static JsonDict prompt(int64_t first, int64_t every) {
        return JsonDict{{"show", true}, {"first", first}, {"every", every}, {"title", ""}, {"message", "Your IT team asks."}};
    }
    size_t reminders() {
        size_t n = 0;
        for (const auto& a : ui->alerts())
            if (a.message == "Please sign in") ++n;
        return n;
    }
};

TEST_F(SignInReminderTest, BoundsAreClamped) {
    struct Case {
        int64_t first, every;
        double firstDue, everyWant;
    };
    for (const auto& c : {Case{0, 60, 10, 300}, Case{5000, 100000, 3600, 86400}, Case{600, 1800, 600, 1800}}) {
        nextCase();
        app = std::make_shared<AppController>(features());
        app->setKey(std::string("CUST-KEY"));
        app->applySignInPrompt(prompt(c.first, c.every));
        EXPECT_EQ(app->spNext - app->spStarted, c.firstDue);
        EXPECT_EQ(app->spEvery, c.everyWant);
        EXPECT_EQ(app->spTitle, "Please sign in");
        EXPECT_EQ(app->spMessage, "Your IT team asks.");
    }
}

TEST_F(SignInReminderTest, ShowsFirstAfterLaunchThenEveryIntervalAndNeverSoonerThanFiveSeconds) {
    vt.advance(20 * 60);
    app->applySignInPrompt(prompt(600, 300));
    ui->setAlertHandler([](const platform::Alert&) -> std::optional<platform::AlertAnswer> {
        platform::AlertAnswer a;
        a.button = platform::alertSecondButton;  // "Later"
        return a;
    });
    vt.advance(4);
    EXPECT_EQ(reminders(), 0u);
    vt.advance(1);
    ASSERT_EQ(reminders(), 1u);
    auto a = ui->alerts()[0];
    EXPECT_EQ(a.informative, "Your IT team asks.");
    EXPECT_THAT(a.buttons, ElementsAre("Sign in now", "Later"));
    // Later replies do not move the schedule.
    app->applySignInPrompt(prompt(600, 300));
    vt.advance(299);
    EXPECT_EQ(reminders(), 1u);
    vt.advance(1);
    EXPECT_EQ(reminders(), 2u);
}

TEST_F(SignInReminderTest, NothingWithoutAKeyAndSkippedWhileSigningIn) {
    app->setKey(std::nullopt);
    app->applySignInPrompt(prompt(10, 300));
    vt.advance(60);
    EXPECT_THAT(ui->alerts(), IsEmpty());  // the timer runs, shows nothing

    app->setKey(std::string("CUST-KEY"));
    app->signingIn = true;
    vt.advance(5);
    EXPECT_THAT(ui->alerts(), IsEmpty());  // due, postponed by one interval
    app->signingIn = false;
    vt.advance(290);
    EXPECT_THAT(ui->alerts(), IsEmpty());
    ui->answerNextAlert(platform::alertSecondButton);
    vt.advance(10);
    EXPECT_EQ(reminders(), 1u);
}

TEST_F(SignInReminderTest, SignInNowStartsTheSignInAndAnOpenAlertIsNotShownTwice) {
    server.reply("POST", "/qvpsa/tray/start", qvtest::FakeReply::json({{"ok", false}, {"error", "Try later"}}));
    app->applySignInPrompt(prompt(10, 300));
    int shown = 0;
    ui->setAlertHandler([&](const platform::Alert& a) -> std::optional<platform::AlertAnswer> {
        platform::AlertAnswer answer;
        if (a.message == "Please sign in") {
            ++shown;
            app->spNext = 0;
            app->signInPromptTick();  // the timer firing while the alert is open
            answer.button = platform::alertFirstButton;
        }
        return answer;
    });
    vt.advance(10);
    settle();
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(app->spAlertOpen);
    EXPECT_EQ(count("/qvpsa/tray/start"), 1u);
}

TEST_F(SignInReminderTest, AReplyWithoutThePromptStopsIt) {
    app->applySignInPrompt(prompt(10, 300));
    app->applySignInPrompt(JsonDict{{"show", false}});
    EXPECT_FALSE(app->spShow);
    vt.advance(3600);
    EXPECT_THAT(ui->alerts(), IsEmpty());
    app->applySignInPrompt(prompt(10, 300));
    app->applySignInPrompt(std::nullopt);
    vt.advance(3600);
    EXPECT_THAT(ui->alerts(), IsEmpty());
}

} // namespace
} // namespace traytest
