// The tray lock: verifier strings, the quit and sign-out prompts, events and their queue.
#include "policies/MacTrayLock.h"

#include "platform/Crypto.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "policies/PolicyTestEnv.h"
#include "support/UnreadableSettings.h"

#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

using platform::alertFirstButton;
using platform::alertSecondButton;
using qvtest::FakeReply;

namespace policytest {
namespace {

// RFC 7914's PBKDF2-HMAC-SHA-256 vector ("Password", "NaCl", 80000 rounds): its first 32 bytes,
// and the whole 64.
const char* const kRfc = "pbkdf2-sha256$80000$TmFDbA==$TdzY9guYviGDDO5e8icB+WQaRBjQTAQUrv8Ih2s0q1Y=";
const char* const kRfc64 =
    "pbkdf2-sha256$80000$TmFDbA==$TdzY9guYviGDDO5e8icB+WQaRBjQTAQUrv8Ih2s0q1ah1CWhIlgzVJrbhBtRybMXaicr3ruh0HhHj2Kzl/M8jQ==";

std::string verifier(const std::string& password, unsigned rounds, const std::string& salt = "salty",
                     size_t length = 32, const std::string& roundsText = "") {
    auto key = platform::crypto::pbkdf2Sha256(password, salt, rounds, length);
    return "pbkdf2-sha256$" + (roundsText.empty() ? std::to_string(rounds) : roundsText) + "$" +
           platform::crypto::base64Encode(salt) + "$" + platform::crypto::base64Encode(*key);
}

TEST(TrayLockVerify, AcceptsOnlyWellFormedVerifiersThatMatch) {
    EXPECT_TRUE(MacTrayLock::pbkdf2Verify("Password", kRfc));
    EXPECT_FALSE(MacTrayLock::pbkdf2Verify("password", kRfc));

    const std::string key16 = platform::crypto::base64Encode(*platform::crypto::pbkdf2Sha256("pw", "s", 1000, 15));
    const std::string key64Plus =
        platform::crypto::base64Encode(*platform::crypto::pbkdf2Sha256("pw", "salty", 1000, 64) + std::string(1, '\0'));
    struct Case {
        std::string password, stored;
        bool ok;
    };
    const Case cases[] = {
        {"pw", verifier("pw", 1000), true},
        {"pw", verifier("pw", 1000, "salty", 32, "+1000"), true},
        {"pw", verifier("pw", 1000, ""), true},                 // an empty salt field
        {"pw", verifier("pw", 999), false},                    // below 1000 rounds
        {"Password", std::string(kRfc).replace(14, 5, "2000001"), false},
        {"pw", "pbkdf2-sha256$1000$cw==$" + key16, false},     // a 15-byte key
        // Keys of 16 to 64 bytes: at most two blocks, each running all the rounds.
        {"Password", kRfc64, true},
        {"password", kRfc64, false},
        {"Password", std::string(kRfc64).replace(14, 5, "2000001"), false},
        {"pw", verifier("pw", 1000, "salty", 16), true},
        {"pw", verifier("pw", 1000, "salty", 31), true},
        {"pw", verifier("pw", 1000, "salty", 33), true},
        {"pw", verifier("pw", 1000, "salty", 64), true},
        {"pw", verifier("pw", 1000, "salty", 15), false},
        {"pw", verifier("pw", 1000, "salty", 65), false},
        {"pw", "pbkdf2-sha256$1000$c2FsdHk=$" + key64Plus, false},  // the right 64 bytes and one more
        {"pw", "pbkdf2-sha256$1000$" + key16, false},          // three fields
        {"pw", verifier("pw", 1000) + "$", false},             // five fields
        {"pw", "pbkdf2-sha1$1000$c2FsdHk=$" + key16, false},
        {"pw", "pbkdf2-sha256$$c2FsdHk=$" + key16, false},
        {"pw", "pbkdf2-sha256$1e3$c2FsdHk=$" + key16, false},
        {"Password", std::string(kRfc).replace(20, 8, "TmFD bA="), false},  // bad Base64
        {"Password", std::string(kRfc) + "\n", false},
        {"", kRfc, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(MacTrayLock::pbkdf2Verify(c.password, c.stored), c.ok);
    }
}

class TrayLockTest : public PolicyTest {
protected:
    std::shared_ptr<MacTrayLock> lock;
    std::string key = "K-1";

    void SetUp() override {
        PolicyTest::SetUp();
        replyJson("/qvrmm/agent/tray-lock-event", {{"ok", true}});
        replyJson("/qvrmm/agent/tray-lock-verify", {{"ok", true}, {"valid", false}});
        ui->setTerminateHandlers([this] { return lock ? lock->shouldTerminate() : platform::TerminateReply::Now; },
                                 [this] {
                                     if (lock) lock->markCleanExit();
                                 });
    }
    void policy(bool locked, const std::string& hash, std::vector<std::string> codes = {},
                const std::string& message = "") {
        replyJson("/qvrmm/agent/tray-lock", {{"ok", true},
                                             {"locked", locked},
                                             {"version", 7},
                                             {"hash", hash},
                                             {"codes", codes},
                                             {"message", message}});
    }
    void start() {
        lock = MacTrayLock::make();
        lock->start(keyOf(key));
        settle();
    }
    std::vector<nlohmann::json> events() { return bodies("/qvrmm/agent/tray-lock-event"); }
    nlohmann::json pending() { return platform::defaults().get(MacTrayLock::pendingKey).value_or(nullptr); }
    std::vector<std::string> alertTexts() {
        std::vector<std::string> out;
        for (const auto& a : ui->alerts()) out.push_back(a.informative);
        return out;
    }
};

// The lock stores its state at every start: a settings file that was cut short or cannot be read
// survives that write byte for byte, beside the new file.
TEST_F(TrayLockTest, ADamagedSettingsFileSurvivesAStart) {
    const std::string dir = sb.home() + "/Library/Preferences";
    const std::string file = dir + "/com.quorvell.agent.json";
    ASSERT_TRUE(platform::makeDirs(dir, 0700));
    ASSERT_TRUE(platform::makeDirs(sb.root() + "/Library/Managed Preferences", 0755));
    ASSERT_TRUE(platform::writeFileAtomic(sb.root() + "/Library/Managed Preferences/com.quorvell.agent.json",
                                          nlohmann::json{{Config::serverKey, server.baseUrl()}}.dump(), 0644));
    auto asideFiles = [&] {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (auto* e = ::readdir(d))
                if (std::string(e->d_name).rfind("com.quorvell.agent.damaged-", 0) == 0) names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool unreadable;
    };
    const Case cases[] = {
        {"cut short", "{\n  \"qv_server\": \"https://mine.example\",\n  \"qv_deplo", false},
        // Root reads anything: a fault stands for the permissions, which also hold for other users.
        {"unreadable", "{\"qv_server\":\"https://mine.example\"}", true},
    };
    policy(false, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(platform::writeFileAtomic(file, c.bytes, 0600));
        if (c.unreadable) qvtest::makeSettingsUnreadable(file);
        platform::setDefaultsLog([](const platform::DefaultsReport&) {});
        auto previous = platform::setDefaults(platform::makeFileDefaults("com.quorvell.agent"));
        start();
        platform::setDefaults(previous);
        platform::setDefaultsFaults({});
        platform::setDefaultsLog(nullptr);

        const auto aside = asideFiles();
        ASSERT_EQ(aside.size(), 1u);
        ::chmod((dir + "/" + aside[0]).c_str(), 0600);
        std::string kept, stored;
        ASSERT_TRUE(platform::readFile(dir + "/" + aside[0], kept));
        EXPECT_EQ(kept, c.bytes);
        ASSERT_TRUE(platform::readFile(file, stored));
        EXPECT_EQ(nlohmann::json::parse(stored).value(MacTrayLock::runningKey, false), true);
        ASSERT_EQ(::unlink((dir + "/" + aside[0]).c_str()), 0);
    }
}

TEST_F(TrayLockTest, UnlockedQuitAndSignOutNeedNoPrompt) {
    policy(false, "");
    start();
    EXPECT_EQ(count("/qvrmm/agent/tray-lock"), 1u);
    lock->requestQuit();
    settle();
    EXPECT_TRUE(ui->terminated());
    EXPECT_EQ(count("/qvrmm/agent/tray-lock"), 2u);  // the round trip before the decision
    EXPECT_TRUE(ui->alerts().empty());
    EXPECT_EQ(platform::defaults().get(MacTrayLock::runningKey), nlohmann::json(false));

    int signedOut = 0;
    lock->requestSignOut([&] { ++signedOut; });
    settle();
    EXPECT_EQ(signedOut, 1);
    EXPECT_TRUE(events().empty());
}

TEST_F(TrayLockTest, RightPasswordQuitsOnceAndReportsIt) {
    policy(true, kRfc);
    start();
    EXPECT_TRUE(lock->locked());
    ui->answerNextAlert(alertFirstButton, {"Password"});
    lock->requestQuit();
    lock->requestQuit();  // dropped while the first is being handled
    settle();
    ASSERT_EQ(ui->alerts().size(), 1u);
    const auto a = ui->alerts()[0];
    EXPECT_EQ(a.message, "Quit Quorvell?");
    EXPECT_EQ(a.informative,
              "Quorvell is protected by your IT administrator. Enter the password to quit Quorvell.\n\n"
              "Ask your IT administrator (Quorvell) for the password.");
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].kind, platform::AlertField::Kind::Secure);
    EXPECT_EQ(a.fields[0].placeholder, "Password or one-time code");
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"OK", "Cancel"}));
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                            {{"event", "quit_allowed"}, {"detail", "quit with password"}, {"code_hash", ""}}}));
    EXPECT_EQ(count("/qvrmm/agent/tray-lock-verify"), 0u);
    EXPECT_EQ(ui->terminateRequests(), 1);
    EXPECT_TRUE(ui->terminated());
    EXPECT_FALSE(lock->asking());
}

// A server that issues a 64-byte key: the right password quits at the prompt, without asking it.
TEST_F(TrayLockTest, ALongerServerKeyUnlocksWithTheRightPassword) {
    policy(true, kRfc64);
    start();
    ui->answerNextAlert(alertFirstButton, {"Password"});
    lock->requestQuit();
    settle();
    EXPECT_EQ(count("/qvrmm/agent/tray-lock-verify"), 0u);
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                            {{"event", "quit_allowed"}, {"detail", "quit with password"}, {"code_hash", ""}}}));
    EXPECT_TRUE(ui->terminated());
}

TEST_F(TrayLockTest, OneTimeCodeIsSpentForGoodAlsoAfterARestart) {
    const std::string code = verifier("123456", 1000);
    const std::string other = verifier("654321", 1000);
    policy(true, kRfc, {other, code});
    start();
    int signedOut = 0;
    ui->answerNextAlert(alertFirstButton, {"123-456"});
    lock->requestSignOut([&] { ++signedOut; });
    settle();
    EXPECT_EQ(signedOut, 1);
    EXPECT_EQ(ui->alerts()[0].message, "Sign out of Quorvell?");
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                            {{"event", "quit_allowed"}, {"detail", "sign-out with one-time code"}, {"code_hash", code}}}));
    EXPECT_EQ(lock->policy()["codes"], nlohmann::json::array({other}));

    // A restart from the cached policy, then a server that still lists the code.
    server.clearRequests();
    lock = MacTrayLock::make();
    EXPECT_EQ(lock->policy()["codes"], nlohmann::json::array({other}));
    lock->start(keyOf(key));
    settle();
    EXPECT_EQ(lock->policy()["codes"], nlohmann::json::array({other}));
    ui->answerNextAlert(alertFirstButton, {"12 34 56"});
    ui->answerNextAlert(alertSecondButton);
    lock->requestSignOut([&] { ++signedOut; });
    settle();
    EXPECT_EQ(signedOut, 1);
    ASSERT_EQ(count("/qvrmm/agent/tray-lock-verify"), 1u);
    EXPECT_EQ(bodies("/qvrmm/agent/tray-lock-verify")[0], (nlohmann::json{{"password", "12 34 56"}}));
}

TEST_F(TrayLockTest, ThreeWrongEntriesCostThreeChecksAndOneRefusal) {
    policy(true, "", {verifier("111111", 1000)});
    start();
    for (const char* entry : {"12345", "1234567", "12a456"}) ui->answerNextAlert(alertFirstButton, {entry});
    ui->answerNextAlert(alertFirstButton);  // the refusal
    lock->requestQuit();
    settle();
    auto texts = alertTexts();
    ASSERT_EQ(texts.size(), 4u);
    const std::string prompt =
        "Quorvell is protected by your IT administrator. Enter the password to quit Quorvell. Only a one-time "
        "unlock code from Quorvell opens it.\n\nAsk your IT administrator (Quorvell) for the password.";
    EXPECT_EQ(texts[0], prompt);
    EXPECT_EQ(texts[1], "That password was not right. " + prompt);
    EXPECT_EQ(texts[2], "That password was not right. " + prompt);
    EXPECT_EQ(ui->alerts()[3].message, "Quorvell was not closed");
    EXPECT_EQ(texts[3], "The password was not right. Ask your IT administrator (Quorvell) for the password.");
    EXPECT_EQ(ui->alerts()[3].buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(bodies("/qvrmm/agent/tray-lock-verify"),
              (std::vector<nlohmann::json>{{{"password", "12345"}}, {{"password", "1234567"}}, {{"password", "12a456"}}}));
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{{{"event", "quit_refused"},
                                                       {"detail", "quit: wrong password 3 time(s)"},
                                                       {"code_hash", ""}}}));
    EXPECT_FALSE(ui->terminated());
    EXPECT_FALSE(lock->asking());
}

TEST_F(TrayLockTest, RateLimitedCheckEndsTheRequestAtOnce) {
    policy(true, kRfc);
    start();
    server.reply("POST", "/qvrmm/agent/tray-lock-verify", FakeReply::json({{"ok", false}}, 429));
    ui->answerNextAlert(alertFirstButton, {"guess"});
    ui->answerNextAlert(alertFirstButton);
    lock->requestQuit();
    settle();
    ASSERT_EQ(ui->alerts().size(), 2u);
    EXPECT_EQ(ui->alerts()[1].informative,
              "Too many attempts — try again later. Ask your IT administrator (Quorvell) for the password.");
    EXPECT_EQ(events()[0]["detail"], "quit: wrong password 1 time(s), rate-limited");
}

TEST_F(TrayLockTest, CancelOrAnEmptyEntryRefusesWithoutAnAlert) {
    policy(true, kRfc, {}, "Call the desk");
    start();
    ui->answerNextAlert(alertSecondButton, {"Password"});
    lock->requestQuit();
    settle();
    ui->answerNextAlert(alertFirstButton, {""});
    int signedOut = 0;
    lock->requestSignOut([&] { ++signedOut; });
    settle();
    EXPECT_EQ(ui->alerts().size(), 2u);
    EXPECT_THAT(ui->alerts()[0].informative, ::testing::EndsWith("\n\nCall the desk."));
    EXPECT_EQ(signedOut, 0);
    EXPECT_FALSE(ui->terminated());
    std::vector<std::string> details;
    for (const auto& e : events()) details.push_back(e["detail"]);
    EXPECT_EQ(details, (std::vector<std::string>{"quit: cancelled at the password prompt",
                                                 "sign-out: cancelled at the password prompt"}));
}

TEST_F(TrayLockTest, SystemQuitReasonsAndPowerOffPassWhileLocked) {
    policy(true, kRfc);
    for (const char* reason : {"logo", "rlgo", "rest", "rrst", "shut", "rsdn"}) {
        SCOPED_TRACE(reason);
        start();
        ui->systemQuit(reason);
        EXPECT_TRUE(ui->alerts().empty());
        EXPECT_EQ(ui->terminateRequests(), 1);
        EXPECT_TRUE(ui->terminated());
        ui.reset();
        ui = qvtest::UiDriver::install();  // a fresh application for the next case
        ui->setTerminateHandlers([this] { return lock->shouldTerminate(); }, [] {});
    }
    start();
    ui->powerOff();
    ui->terminate();
    EXPECT_TRUE(ui->terminated());

    // Any other request prompts: the answer comes later, on the main queue.
    start();
    EXPECT_EQ(lock->shouldTerminate(), platform::TerminateReply::Cancel);
    ui->answerNextAlert(alertSecondButton);
    settle();
    EXPECT_EQ(ui->alerts().size(), 1u);
}

TEST_F(TrayLockTest, AKilledLockedRunIsReportedAfterTheFirstRefresh) {
    policy(true, kRfc);
    start();
    EXPECT_EQ(platform::defaults().get(MacTrayLock::runningKey), nlohmann::json(true));
    EXPECT_EQ(platform::defaults().get(MacTrayLock::lockedKey), nlohmann::json(true));
    server.clearRequests();
    lock = MacTrayLock::make();  // the previous run never quit
    server.reply("POST", "/qvrmm/agent/tray-lock", FakeReply::json({{"ok", false}}, 503));
    key = "";
    lock->start(keyOf(key));
    settle();
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending()[0]["event"], "restarted_after_kill");
    EXPECT_EQ(pending()[0]["detail"],
              "The previous run of Quorvell 1.37.66 ended without an approved quit (killed, force-quit or crashed).");
    EXPECT_TRUE(events().empty());
    key = "K-1";
    lock->start(keyOf(key));  // a sign-in: the refresh reply flushes the queue
    settle();
    EXPECT_EQ(events().size(), 1u);
    EXPECT_FALSE(platform::defaults().get(MacTrayLock::pendingKey));

    // Killed while unlocked: nothing to report.
    policy(false, "");
    advance(MacTrayLock::refreshEvery);
    server.clearRequests();
    lock = MacTrayLock::make();
    lock->start(keyOf(key));
    settle();
    EXPECT_TRUE(events().empty());
}

TEST_F(TrayLockTest, UndeliveredEventsKeepTheNewestTwenty) {
    policy(true, kRfc);
    start();
    lock->start(keyOf(""));  // signed out: every event is queued
    ui->answerNextAlert(alertSecondButton);
    lock->requestSignOut([] {});
    settle();
    for (int i = 0; i < 20; ++i) {
        ui->answerNextAlert(alertSecondButton);
        lock->requestQuit();
        settle();
    }
    auto queued = pending();
    ASSERT_EQ(queued.size(), 20u);
    for (const auto& e : queued) EXPECT_EQ(e["detail"], "quit: cancelled at the password prompt");
    EXPECT_TRUE(events().empty());
}

TEST_F(TrayLockTest, ResetForgetsThePolicy) {
    policy(true, kRfc);
    start();
    EXPECT_TRUE(Keychain::get(MacTrayLock::cacheAccount));
    lock->reset();
    EXPECT_FALSE(lock->locked());
    EXPECT_FALSE(Keychain::get(MacTrayLock::cacheAccount));
    EXPECT_EQ(platform::defaults().get(MacTrayLock::lockedKey), nlohmann::json(false));
}

// The check of a 2,000,000-round verifier runs off the main thread: the main thread spends a
// small part of one check's processor time on the whole quit.
TEST(TrayLockThreads, LongChecksLeaveTheMainThreadFree) {
    PlatformSandbox sb;
    auto cpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    const double c0 = cpu();
    const std::string slow = verifier("open sesame", 2000000);  // one derivation: the cost of one check
    const double oneCheck = cpu() - c0;

    auto previous = platform::setDispatch(platform::makeRealDispatch());
    {
        auto ui = qvtest::UiDriver::install();
        Keychain::set(MacTrayLock::cacheAccount, Json::dump(JsonDict{{"locked", true}, {"hash", slow}}));
        auto lock = MacTrayLock::make();
        ui->setTerminateHandlers([lock] { return lock->shouldTerminate(); }, [] {});
        ui->answerNextAlert(alertFirstButton, {"open sesame"});
        const double m0 = cpu();
        platform::dispatch().main().async([lock] { lock->requestQuit(); });
        EXPECT_TRUE(runMainUntil([&] { return ui->terminated(); }, 120));
        EXPECT_LT(cpu() - m0, oneCheck / 2);
    }
    platform::setDispatch(previous);
}

} // namespace
} // namespace policytest
