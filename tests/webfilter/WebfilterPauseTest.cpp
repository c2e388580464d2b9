// Pausing the web filter and the captive-portal release against the fake provider server, in
// virtual time, with the UI driver answering the password prompt and a scripted DNS setting.
#include "main/Config.h"
#include "main/Keychain.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "support/FakeDnsSettingsManager.h"
#include "support/FakeProviderServer.h"
#include "support/FileSettings.h"
#include "support/PlatformSandbox.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"
#include "webfilter/CaptivePortal.h"
#include "webfilter/MacDns.h"
#include "webfilter/WebfilterPause.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using qvtest::FakeReply;

const std::string kUnlock = "/qvrmm/agent/webfilter-unlock";
const std::string kPause = "/qvrmm/agent/webfilter-pause";
const std::string kPassword = "hunter2-pw";
const std::string kToken = "tok-8f1e2d";

class PauseTest : public ::testing::Test {
protected:
    PlatformSandbox sandbox;
    VirtualTime vt;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    FakeDnsSettingsManager manager;
    qvtest::FakeProviderServer server;
    std::shared_ptr<MacDns> previousDns;
    int64_t serverPause = 0;
    int refreshes = 0, checkins = 0;
    std::vector<std::string> order;

    void SetUp() override {
        ::Config::setServer(server.baseUrl());
        Keychain::setKey("tray-key-1");
        previousDns = MacDns::setSharedForTests(MacDns::make());
        manager.preset({true, {}, "https://dns.filter.quorvell.example/dns-query"}, true);
        ui->setNotificationPermission(true);
        ui->requestNotificationPermission(true, true, [](bool) {});
        WebfilterPause::setAgent({[this] { return serverPause; }, [this] {
                                      ++checkins;
                                      order.push_back("checkin");
                                  }});
        server.reply("POST", kUnlock, FakeReply::json({{"token", kToken}}));
        server.reply("POST", kPause, FakeReply::json({{"ok", true}, {"pause_until", now() + 900}}));
    }
    void TearDown() override {
        WebfilterPause::setAgent({});
        MacDns::setSharedForTests(previousDns);
    }

    int64_t now() { return static_cast<int64_t>(vt.now()); }
    std::function<void()> refresh() {
        return [this] {
            ++refreshes;
            order.push_back("refresh");
        };
    }
    void pause(int64_t seconds, const std::string& password = kPassword) {
        ui->answerNextAlert(platform::alertFirstButton, {password});
        WebfilterPause::pause(seconds, refresh());
        vt.runUntilIdle();
    }
    void resume(const std::string& password = kPassword) {
        ui->answerNextAlert(platform::alertFirstButton, {password});
        WebfilterPause::resume(refresh());
        vt.runUntilIdle();
    }
    std::vector<std::pair<std::string, std::string>> notices() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : ui->posted()) out.emplace_back(n.title, n.body);
        return out;
    }
    std::string file(const std::string& macPath) {
        std::string text;
        platform::readFile(platform::path(macPath), text);
        return text;
    }
    std::optional<std::string> stamp() { return Keychain::get(WebfilterPause::pausedUntilAccount); }
};

using Notices = std::vector<std::pair<std::string, std::string>>;

TEST_F(PauseTest, GrantedPauseStoresTheEndSwitchesSystemDnsOffAndTells) {
    pause(900);
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "Pause web filter");
    EXPECT_EQ(ui->alerts()[0].informative, "Pause for 15 minutes. Enter the pause password from DO DUV to confirm.");
    EXPECT_EQ(ui->alerts()[0].fields[0].kind, platform::AlertField::Kind::Secure);
    EXPECT_EQ(ui->alerts()[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));

    auto unlock = server.requestsTo(kUnlock);
    auto granted = server.requestsTo(kPause);
    ASSERT_EQ(unlock.size(), 1u);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(unlock[0].json(), (nlohmann::json{{"password", kPassword}}));
    EXPECT_EQ(unlock[0].header("authorization"), "Bearer tray-key-1");
    EXPECT_EQ(granted[0].json(), (nlohmann::json{{"token", kToken}, {"duration_sec", 900}}));

    EXPECT_EQ(stamp(), std::to_string(now() + 900));
    EXPECT_TRUE(WebfilterPause::isPaused());
    EXPECT_EQ(WebfilterPause::remainingLabel(), "15 min");
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"load", "remove"})) << "system DNS switched off";
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(checkins, 0) << "the forwarder follows at the next scheduled check-in";
    EXPECT_EQ(notices(), (Notices{{"Web filter paused", "Filtering will resume automatically in 15 min."}}));

    const std::string log = file("~/qv-webfilter-pause.txt");
    const std::string t = "[2023-11-14 22:13:20 +0000] ";
    EXPECT_EQ(log, t + "pause: start seconds=900\n" + t + "POST /qvrmm/agent/webfilter-unlock\n" + t +
                       "unlock HTTP 200 body={token=***}\n" + t +
                       "POST /qvrmm/agent/webfilter-pause duration_sec=900\n" + t +
                       "pause HTTP 200 body={ok=true, pause_until=1700000900}\n" + t +
                       "stored pause_until=1700000900 (900s from now)\n");
}

struct PauseFailure {
    const char* name;
    int unlockStatus;
    nlohmann::json unlockBody;
    int pauseStatus;
    nlohmann::json pauseBody;
    Notices notices;
    size_t pauseRequests;
};

TEST_F(PauseTest, FailuresTellTheUserAndChangeNothing) {
    const std::string retry = "Please try again in a moment. See ~/qv-webfilter-pause.txt.";
    const std::vector<PauseFailure> cases = {
        {"wrong password", 401, {{"error", "bad"}}, 200, {}, {{"Wrong password", "The web filter was not paused."}}, 0},
        {"unlock 500 with a message", 500, {{"error", "Server busy"}}, 200, {},
         {{"Could not pause the web filter", "Server busy"}}, 0},
        {"unlock gives an empty token", 200, {{"token", ""}}, 200, {}, {{"Could not pause the web filter", retry}}, 0},
        {"pause_until 0", 200, {{"token", kToken}}, 200, {{"pause_until", 0}},
         {{"Could not pause the web filter", retry}}, 1},
        {"pause refused", 200, {{"token", kToken}}, 403, {{"error", "Pausing is off for this Mac"}},
         {{"Could not pause the web filter", "Pausing is off for this Mac"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        ui = nullptr;
        ui = qvtest::UiDriver::install();
        ui->setNotificationPermission(true);
        ui->requestNotificationPermission(true, true, [](bool) {});
        server.reply("POST", kUnlock, FakeReply::json(c.unlockBody, c.unlockStatus));
        server.reply("POST", kPause, FakeReply::json(c.pauseBody, c.pauseStatus));
        pause(3600);
        EXPECT_EQ(notices(), c.notices);
        EXPECT_EQ(server.requestsTo(kPause).size(), c.pauseRequests);
        EXPECT_FALSE(stamp());
        EXPECT_TRUE(manager.calls().empty());
        EXPECT_EQ(refreshes, 0);
    }
}

TEST_F(PauseTest, NoAnswerNoKeyAndACancelledPrompt) {
    ::Config::setServer("http://127.0.0.1:1");  // nobody listens: status 0
    pause(900);
    EXPECT_EQ(notices(), (Notices{{"Could not pause the web filter",
                                   "Please try again in a moment. See ~/qv-webfilter-pause.txt."}}));
    EXPECT_NE(file("~/qv-webfilter-pause.txt").find("unlock HTTP 0 body=(nil)"), std::string::npos);

    ::Config::setServer(server.baseUrl());
    Keychain::setKey(std::nullopt);
    pause(900);
    EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{
                                    "Sign in first", "Sign in to DA VEV before pausing the web filter."}));

    Keychain::setKey("tray-key-1");
    ui->answerNextAlert(platform::alertSecondButton, {kPassword});
    WebfilterPause::pause(900, refresh());
    pause(900, "");  // OK with an empty password
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(notices().size(), 2u);
    const std::string log = file("~/qv-webfilter-pause.txt");
    EXPECT_NE(log.find("pause: dialog cancelled or empty password\n[2023-11-14 22:13:20 +0000] pause: dialog cancelled"),
              std::string::npos);
}

TEST_F(PauseTest, UntilTheNextCheckinAsksTheServerForNinetySeconds) {
    pause(0);
    EXPECT_EQ(ui->alerts()[0].informative,
              "Pause until the next check-in. Enter the pause password from DO DUV to confirm.");
    EXPECT_EQ(server.requestsTo(kPause)[0].json()["duration_sec"], 90);
}

TEST_F(PauseTest, PresetsPromptsAndLabels) {
    std::vector<std::pair<std::string, int64_t>> presets;
    for (const auto& p : WebfilterPause::presets) presets.emplace_back(p.label, p.seconds);
    EXPECT_EQ(presets, (std::vector<std::pair<std::string, int64_t>>{
                           {"For 15 minutes…", 900}, {"For 1 hour…", 3600}, {"For 4 hours…", 14400},
                           {"Until the next check-in…", 0}}));
    const std::string tail = ". Enter the pause password from DO DUV to confirm.";
    EXPECT_EQ(WebfilterPause::pausePrompt(900), "Pause for 15 minutes" + tail);
    EXPECT_EQ(WebfilterPause::pausePrompt(3600), "Pause for 1 hour" + tail);
    EXPECT_EQ(WebfilterPause::pausePrompt(14400), "Pause for 4 hours" + tail);
    EXPECT_EQ(WebfilterPause::pausePrompt(0), "Pause until the next check-in" + tail);

    const std::vector<std::pair<int64_t, std::string>> labels = {
        {-5, ""}, {0, ""}, {45, "a few seconds"}, {89, "1 min"}, {3570, "1 h"}, {5400, "1 h 30 min"}, {14400, "4 h"}};
    for (const auto& [r, text] : labels) EXPECT_EQ(WebfilterPause::remainingLabelFor(r), text) << r;
}

TEST_F(PauseTest, TheLaterOfTheKeychainCopyAndTheCheckinCounts) {
    EXPECT_FALSE(WebfilterPause::isPaused());
    serverPause = now() + 100;
    EXPECT_TRUE(WebfilterPause::isPaused()) << "no keychain item, the check-in's end counts";
    Keychain::set(WebfilterPause::pausedUntilAccount, std::to_string(now() + 5400));
    EXPECT_EQ(WebfilterPause::remainingLabel(), "1 h 30 min");
    Keychain::set(WebfilterPause::pausedUntilAccount, "soon");
    EXPECT_EQ(WebfilterPause::pausedUntilEpoch(), now() + 100);
    serverPause = now();
    EXPECT_FALSE(WebfilterPause::isPaused());
    EXPECT_EQ(WebfilterPause::remainingLabel(), "");
}

TEST_F(PauseTest, ResumeDeletesTheStampEvenWhenTheZeroPauseIsRefusedThenChecksIn) {
    Keychain::set(WebfilterPause::pausedUntilAccount, std::to_string(now() + 900));
    server.reply("POST", kPause, FakeReply::json({{"error", "no pause running"}}, 409));
    resume();
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "Resume web filter");
    EXPECT_EQ(ui->alerts()[0].informative, "Enter the pause password from DO DUV to turn filtering back on now.");
    ASSERT_EQ(server.requestsTo(kPause).size(), 1u);
    EXPECT_EQ(server.requestsTo(kPause)[0].json(), (nlohmann::json{{"token", kToken}, {"duration_sec", 0}}));
    EXPECT_FALSE(stamp());
    EXPECT_EQ(order, (std::vector<std::string>{"refresh", "checkin"}));
    EXPECT_EQ(notices(), (Notices{{"Web filter resumed", ""}}));
    EXPECT_EQ(file("~/qv-webfilter-pause.txt"), "") << "resume writes no log lines";
}

TEST_F(PauseTest, ResumeFailuresAndSilentEnds) {
    Keychain::set(WebfilterPause::pausedUntilAccount, std::to_string(now() + 900));
    for (int status : {401, 500}) {
        server.reply("POST", kUnlock, FakeReply::json({{"error", "x"}}, status));
        resume();
    }
    ::Config::setServer("http://127.0.0.1:1");
    resume();
    EXPECT_EQ(notices(), (Notices(3, {"Wrong password", "The web filter was not resumed."})));
    EXPECT_TRUE(stamp());
    EXPECT_EQ(checkins, 0);

    ::Config::setServer(server.baseUrl());
    server.clearRequests();
    ui->answerNextAlert(platform::alertSecondButton, {kPassword});
    WebfilterPause::resume(refresh());
    Keychain::setKey(std::nullopt);
    resume();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(notices().size(), 3u);
}

TEST_F(PauseTest, NeitherPasswordNorTokenReachesALogOrANotification) {
    server.reply("POST", kPause, FakeReply::json({{"token", kToken}, {"password", kPassword}, {"pause_until", 0}}));
    pause(900);
    pause(900);
    server.reply("POST", kPause, FakeReply::json({{"pause_until", now() + 60}}));
    pause(900);
    resume();
    for (const auto& f : {"~/qv-webfilter-pause.txt", "~/qv-webfilter-dns.txt", "~/Library/Logs/ZIZODAred-remote.log"}) {
        const std::string text = file(f);
        EXPECT_EQ(text.find(kPassword), std::string::npos) << f;
        EXPECT_EQ(text.find(kToken), std::string::npos) << f;
    }
    for (const auto& n : ui->posted()) {
        EXPECT_EQ((n.title + n.body).find(kPassword), std::string::npos);
        EXPECT_EQ((n.title + n.body).find(kToken), std::string::npos);
    }
    EXPECT_EQ(WebfilterPause::bodyPreview(nlohmann::json{{"z", 1}, {"token", "t"}, {"a", "x"}, {"b", 2}, {"c", true},
                                                        {"d", nullptr}, {"e", 5}}),
              "{a=x, b=2, c=true, d=null, e=5, token=***}");
    EXPECT_EQ(WebfilterPause::bodyPreview(std::nullopt), "(nil)");
}

// ---- captive-portal release --------------------------------------------------------------------

TEST_F(PauseTest, ReleaseStoresItsEndSwitchesSystemDnsOffAndCounts) {
    EXPECT_FALSE(CaptivePortal::isReleased());
    CaptivePortal::cancel();  // nothing to cancel: nothing changes
    EXPECT_FALSE(platform::defaults().get(CaptivePortal::releaseKey));

    CaptivePortal::release(5);
    EXPECT_EQ(platform::defaults().get(CaptivePortal::releaseKey), nlohmann::json(now() + 300));
    vt.runUntilIdle();
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"load", "remove"}));
    EXPECT_TRUE(CaptivePortal::isReleased());
    EXPECT_EQ(CaptivePortal::remainingLabel(), "5 min");
    vt.advance(239);
    EXPECT_EQ(CaptivePortal::remainingLabel(), "2 min") << "61 s left";
    vt.advance(1);
    EXPECT_EQ(CaptivePortal::remainingLabel(), "under a minute");
    vt.advance(60);
    EXPECT_FALSE(CaptivePortal::isReleased());
    EXPECT_EQ(CaptivePortal::remainingLabel(), "");

    for (int minutes : {0, 1, -3}) {
        CaptivePortal::release(minutes);
        EXPECT_EQ(CaptivePortal::remainingSeconds(), 60) << minutes;
    }
    CaptivePortal::cancel();
    EXPECT_FALSE(CaptivePortal::isReleased());
}

// While the settings cannot be read, neither a release nor its end can be stored, and each says
// so: a release that would not hold switches nothing off, and one that cannot be ended runs on.
TEST_F(PauseTest, AReleaseOrItsEndThatCannotBeStoredSaysSo) {
    qvtest::FileSettings settings("com.quorvell.agent");
    settings.write({{::Config::serverKey, server.baseUrl()}});
    settings.failReads(EIO);
    EXPECT_FALSE(CaptivePortal::release(5));
    vt.runUntilIdle();
    EXPECT_TRUE(manager.calls().empty()) << "the system DNS setting was changed";
    EXPECT_FALSE(CaptivePortal::isReleased());

    platform::setDefaultsFaults({});
    ASSERT_TRUE(CaptivePortal::release(5));
    settings.failReads(EIO);
    EXPECT_FALSE(CaptivePortal::cancel());
    EXPECT_EQ(CaptivePortal::remainingLabel(), "5 min");
    platform::setDefaultsFaults({});
    EXPECT_TRUE(CaptivePortal::cancel());
    EXPECT_FALSE(CaptivePortal::isReleased());
}

} // namespace
