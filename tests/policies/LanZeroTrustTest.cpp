// LAN zero trust: the pause choices, the time left, the card, the pause dialog and requests.
#include "policies/LanZeroTrust.h"

#include "policies/PolicyTestEnv.h"
#include "rmm/Rmm.h"

#include <ctime>

using platform::alertFirstButton;
using platform::alertSecondButton;

namespace policytest {
namespace {

TEST(LanZeroTrustDurations, ParsesSortsAndSkips) {
    using D = LanZeroTrust::Durations;
    auto parse = [](const char* text) { return LanZeroTrust::parseDurations(nlohmann::json::parse(text)); };
    EXPECT_EQ(parse(R"({"3600":"1 hour","900":"15 minutes","0":"never","x":"bad","60":"","+120":"2 minutes",
                       "-5":"back","300":5})"),
              (D{{120, "2 minutes"}, {900, "15 minutes"}, {3600, "1 hour"}}));
    EXPECT_EQ(parse(R"([["900","15 minutes"]])"), D{});
    EXPECT_EQ(parse(R"("900")"), D{});
    EXPECT_EQ(LanZeroTrust::parseDurations(nlohmann::json()), D{});
}

class LanZeroTrustTest : public PolicyTest {
protected:
    Rmm::State state;
    int refreshes = 0, checkins = 0;

    void SetUp() override {
        PolicyTest::SetUp();
        LanZeroTrust::setAgent({[this] { return state; }, [this] { ++checkins; }});
        ui->requestNotificationPermission(true, true, {});
        Keychain::setKey("TRAY-KEY");
    }
    void TearDown() override {
        PolicyTest::TearDown();
        LanZeroTrust::setAgent({});
    }
    int64_t now() { return static_cast<int64_t>(vt.now()); }
    std::string clock(int64_t t) {
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        char buf[8];
        std::strftime(buf, sizeof buf, "%H:%M", &tm);
        return buf;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& n : ui->posted()) out.push_back(n.title + (n.body.empty() ? "" : " | " + n.body));
        return out;
    }
    std::function<void()> refresh() {
        return [this] { ++refreshes; };
    }
};

TEST_F(LanZeroTrustTest, TimeLeftAndTheCard) {
    struct Left {
        int64_t seconds;
        std::string label;
    };
    for (const auto& c : {Left{0, ""}, Left{45, "a few seconds"}, Left{90, "2 min"}, Left{3570, "1 h"},
                          Left{5400, "1 h 30 min"}, Left{7190, "2 h"}}) {
        state.lanztPausedUntil = now() + c.seconds;
        EXPECT_EQ(LanZeroTrust::remainingLabel(), c.label) << c.seconds;
    }

    struct Card {
        bool on;
        std::string mode;
        std::string code, text;
    };
    state.lanztPausedUntil = 0;
    Keychain::set(LanZeroTrust::pausedUntilAccount, std::to_string(now() - 10));  // expired: harmless
    for (const auto& c : {Card{true, "enforce", "green", "Enforcing"}, Card{true, "audit", "amber", "Audit"},
                          Card{true, "off", "grey", "Off"}, Card{true, "learn", "grey", "On"},
                          Card{false, "", "grey", "Off"}}) {
        state.lanztOn = c.on;
        state.lanztMode = c.mode;
        EXPECT_EQ(LanZeroTrust::cardStatus(), std::make_pair(c.code, c.text)) << c.mode;
    }
    state.lanztMode = "enforce";
    Keychain::set(LanZeroTrust::pausedUntilAccount, std::to_string(now() + 600));  // the pause wins
    EXPECT_TRUE(LanZeroTrust::isPaused());
    EXPECT_EQ(LanZeroTrust::cardStatus(), std::make_pair(std::string("amber"), "Paused until " + clock(now() + 600)));
    state.lanztPausedUntil = now() + 1200;  // the later of the two
    EXPECT_EQ(LanZeroTrust::pausedUntilEpoch(), now() + 1200);
    Keychain::set(LanZeroTrust::pausedUntilAccount, std::string("soon"));
    EXPECT_EQ(LanZeroTrust::pausedUntilEpoch(), now() + 1200);
}

TEST_F(LanZeroTrustTest, DialogOffersTheChoicesAndPauses) {
    replyJson("/qvrmm/agent/lanzt/pause", {{"ok", true}, {"paused_until", now() + 1800}});
    state.lanztDurations = {{900, "15 minutes"}, {1800, "30 minutes"}};
    ui->answerNextAlert({alertFirstButton, {"Pause for 30 minutes"}, {1}});
    LanZeroTrust::presentPauseSheet(refresh());
    settle();
    ASSERT_EQ(ui->alerts().size(), 1u);
    const auto a = ui->alerts()[0];
    EXPECT_EQ(a.message, "LAN Zero Trust");
    EXPECT_EQ(a.informative, "Pause LAN Zero Trust enforcement on this device for:");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].choices, (std::vector<std::string>{"Pause for 15 minutes", "Pause for 30 minutes"}));
    EXPECT_EQ(a.fields[0].width, 260);
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(bodies("/qvrmm/agent/lanzt/pause"), (std::vector<nlohmann::json>{{{"duration", 1800}}}));
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/lanzt/pause")[0].header("authorization"), "Bearer TRAY-KEY");
    EXPECT_EQ(Keychain::get(LanZeroTrust::pausedUntilAccount), std::to_string(now() + 1800));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(checkins, 1);
    EXPECT_EQ(notices(), std::vector<std::string>{
                             "LAN Zero Trust paused | Enforcement resumes automatically in 30 min."});

    // Paused, with no choices from the server: one "Pause" worth an hour, then "Resume now".
    state.lanztDurations.clear();
    replyJson("/qvrmm/agent/lanzt/resume", {{"ok", true}});
    ui->answerNextAlert({alertFirstButton, {"Resume now"}, {2}});
    LanZeroTrust::presentPauseSheet(refresh());
    settle();
    const auto b = ui->alerts()[1];
    EXPECT_EQ(b.informative, "Enforcement is paused until " + clock(now() + 1800) +
                                 ". You can extend the pause or resume it now.");
    EXPECT_EQ(b.fields[0].choices, (std::vector<std::string>{"Pause", "", "Resume now"}));
    EXPECT_EQ(bodies("/qvrmm/agent/lanzt/resume"), (std::vector<nlohmann::json>{nlohmann::json::object()}));
    EXPECT_FALSE(Keychain::get(LanZeroTrust::pausedUntilAccount));
    EXPECT_EQ(notices().back(), "LAN Zero Trust resumed");
    EXPECT_EQ(refreshes, 2);

    ui->answerNextAlert({alertFirstButton, {"Pause"}, {0}});
    LanZeroTrust::presentPauseSheet(refresh());
    settle();
    EXPECT_EQ(bodies("/qvrmm/agent/lanzt/pause").back(), (nlohmann::json{{"duration", 3600}}));
    ui->answerNextAlert(alertSecondButton);
    LanZeroTrust::presentPauseSheet(refresh());
    settle();
    EXPECT_EQ(count("/qvrmm/agent/lanzt/pause"), 2u);
}

TEST_F(LanZeroTrustTest, PasswordFailuresAndErrors) {
    state.lanztNeedsPassword = true;
    ui->answerNextAlert(alertSecondButton, {"secret"});
    LanZeroTrust::pause(900, refresh());
    ui->answerNextAlert(alertFirstButton, {""});
    LanZeroTrust::pause(900, refresh());
    settle();
    EXPECT_EQ(count("/qvrmm/agent/lanzt/pause"), 0u);  // cancelled or empty: nothing sent, nothing said
    EXPECT_TRUE(ui->posted().empty());
    EXPECT_EQ(ui->alerts()[0].message, "Pause LAN Zero Trust");
    EXPECT_EQ(ui->alerts()[0].informative, "Enter the pause password from your IT provider to confirm.");
    EXPECT_EQ(ui->alerts()[0].fields[0].kind, platform::AlertField::Kind::Secure);

    struct Failure {
        qvtest::FakeReply reply;
        std::string text;
    };
    for (const auto& f :
         {Failure{qvtest::FakeReply::json({{"ok", true}, {"paused_until", 0}}), "Please try again in a moment."},
          Failure{qvtest::FakeReply::json({{"ok", false}, {"error", "bad_password"}}, 403),
                  "That pause password was not correct."},
          Failure{qvtest::FakeReply::json({{"ok", false}, {"error", "locked"}}),
                  "This device is locked by your IT provider and can't be paused."},
          Failure{qvtest::FakeReply::json({{"ok", false}, {"error", "admin_only"}}),
                  "Only an administrator can pause LAN Zero Trust on this device."},
          Failure{qvtest::FakeReply::json({{"ok", false}, {"error", "disabled"}}),
                  "Pausing LAN Zero Trust is turned off for this device."},
          Failure{qvtest::FakeReply::json({{"ok", false}, {"error", "teapot"}}), "Please try again in a moment."},
          Failure{qvtest::FakeReply::raw("down", "text/plain", 502), "Please try again in a moment."}}) {
        server.reply("POST", "/qvrmm/agent/lanzt/pause", f.reply);
        ui->answerNextAlert(alertFirstButton, {"secret"});
        LanZeroTrust::pause(900, refresh());
        settle();
        EXPECT_EQ(notices().back(), "Could not pause LAN Zero Trust | " + f.text);
    }
    for (const auto& body : bodies("/qvrmm/agent/lanzt/pause"))
        EXPECT_EQ(body, (nlohmann::json{{"duration", 900}, {"password", "secret"}}));
    EXPECT_FALSE(Keychain::get(LanZeroTrust::pausedUntilAccount));
    EXPECT_EQ(refreshes, 0);

    replyJson("/qvrmm/agent/lanzt/resume", {{"ok", false}, {"error", "locked"}});
    LanZeroTrust::resume(refresh());
    settle();
    EXPECT_EQ(notices().back(),
              "Could not resume LAN Zero Trust | This device is locked by your IT provider and can't be paused.");

    Keychain::setKey(std::nullopt);
    ui->answerNextAlert(alertFirstButton, {"secret"});
    LanZeroTrust::pause(900, refresh());
    size_t resumes = count("/qvrmm/agent/lanzt/resume");
    LanZeroTrust::resume(refresh());  // silent without a key
    settle();
    EXPECT_EQ(notices().back(), "Sign in first | Sign in to Quorvell before pausing LAN Zero Trust.");
    EXPECT_EQ(count("/qvrmm/agent/lanzt/resume"), resumes);
    EXPECT_EQ(LanZeroTrust::lockedNote().first, "LAN Zero Trust");
}

} // namespace
} // namespace policytest
