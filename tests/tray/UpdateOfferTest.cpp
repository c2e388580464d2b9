// The update offer: what the status reply keeps, the unattended attempts, the menu's "Update
// now" with its alert, and the relaunch's quit through the tray lock.
#include "TrayTestEnv.h"
#include "support/UpdateBundles.h"
#include "tray/MacUpdater.h"

#include <filesystem>

namespace traytest {
namespace {

namespace fs = std::filesystem;

struct SessionRemote : RemoteFeature {
    std::atomic<bool> session{false};
    bool inSession() const override { return session; }
};

struct QuitLock : FakeTrayLock {
    using FakeTrayLock::FakeTrayLock;
    void allowTermination() override { log.add("trayLock.allowTermination"); }
};

class UpdateOffer : public TrayTest {
protected:
    std::shared_ptr<SessionRemote> remote = std::make_shared<SessionRemote>();
    std::shared_ptr<QuitLock> lock = std::make_shared<QuitLock>(log);

    void TearDown() override {
        TrayTest::TearDown();
        MacUpdater::resetEnvironment();
        MacUpdater::environment().quit = {};
    }
    void start() {
        // Runs from a bundle unless a test says otherwise (the test program itself is in none).
        auto& env = MacUpdater::environment();
        if (!inBundle)
            env.runningBundle = [] { return std::string(); };
        else if (env.runningBundle().empty())
            env.runningBundle = [] { return std::string("/Applications/Quorvell.app"); };
        Keychain::setKey("KEY-1");
        TrayFeatures f = features();
        f.remote = remote;
        f.trayLock = lock;
        app = std::make_shared<AppController>(f);
        app->applicationDidFinishLaunching();
        settle();
    }
    void offer(const std::string& version, const std::string& url, const std::string& sha = "", int every = 0) {
        nlohmann::json reply = {{"ok", true}, {"app", {{"mac", {{"version", version}, {"url", url}, {"sha256", sha}}}}}};
        if (every > 0) reply["every"] = every;
        statusReply(reply);
    }
    std::string url(const std::string& path) { return server.baseUrl() + path; }
    bool inBundle = true;
};

TEST_F(UpdateOffer, StatusReplyKeepsOnlyNewerOffersWithAnAddress) {
    server.reply("GET", "/b.zip", qvtest::FakeReply{404, "", "text/plain"});
    struct Case {
        const char *what, *version, *path, *sha;
        bool kept;
    };
    start();
    for (const auto& c : std::vector<Case>{{"an equal version", "1.37.66", "/b.zip", "ab", false},
                                           {"an older version", "1.37.9", "/b.zip", "ab", false},
                                           {"an empty address", "1.38", "", "ab", false},
                                           {"an empty checksum", "1.38", "/b.zip", "", true},
                                           {"with a checksum", "1.39", "/b.zip", "ab", true}}) {
        SCOPED_TRACE(c.what);
        offer(c.version, *c.path ? url(c.path) : "", c.sha);
        pollOnce();
        EXPECT_EQ(app->macUpdate.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(app->macUpdate->sha256, c.sha);
        }
    }
    offer("1.37.66", url("/b.zip"));  // a later reply without a newer offer clears it
    pollOnce();
    EXPECT_FALSE(app->macUpdate);
}

TEST_F(UpdateOffer, UnattendedOncePerVersionEverySixHoursAndNotDuringASession) {
    server.reply("GET", "/b.zip", qvtest::FakeReply{404, "", "text/plain"});
    remote->session = true;
    // Polled once a minute, walked in half-minute steps: six hours of polls stay quick.
    offer("1.38", url("/b.zip"), "", 60);
    start();
    pollOnce();
    EXPECT_EQ(count("/b.zip"), 0u) << "the technician holds the input channel";
    remote->session = false;
    pollOnce();
    EXPECT_EQ(count("/b.zip"), 1u);
    advance(3 * 3600, 30);
    EXPECT_EQ(count("/b.zip"), 1u) << "the 6 h gate (and the updater's one-hour rule)";
    advance(3 * 3600 + 10, 30);
    EXPECT_EQ(count("/b.zip"), 2u);
    EXPECT_TRUE(ui->alerts().empty()) << "unattended failures stay in the log";
}

TEST_F(UpdateOffer, MenuStartedUpdateShowsTheAlertOnFailure) {
    server.reply("GET", "/b.zip", qvtest::FakeReply{404, "", "text/plain"});
    remote->session = true;  // no unattended attempt in this test
    offer("1.38", url("/b.zip"));
    start();
    app->openUpdate();
    ASSERT_TRUE(MacUpdater::busy());
    auto note = lastPosted("update");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->title, "Quorvell");
    EXPECT_EQ(note->body, "Updating to version 1.38 — the app reopens in a few seconds.");
    const size_t posted = ui->posted().size();
    app->openUpdate();  // a click while busy: nothing
    EXPECT_EQ(ui->posted().size(), posted);
    EXPECT_TRUE(ui->alerts().empty());

    ui->answerNextAlert(platform::alertFirstButton);
    settle();
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "Couldn't install the update automatically");
    EXPECT_EQ(ui->alerts()[0].informative,
              "Could not download the update: HTTP 404.\n\nYou can download it from the support page instead.");
    EXPECT_EQ(ui->alerts()[0].buttons, (std::vector<std::string>{"Open download page", "Close"}));
    ASSERT_FALSE(ui->openedUrls().empty());
    EXPECT_EQ(ui->openedUrls().back(), url("/b.zip"));
    EXPECT_FALSE(MacUpdater::busy());
    ASSERT_TRUE(app->macUpdate) << "the offer stays pending";

    // Ten minutes later the one-hour rule holds the same version back.
    advance(600);
    ui->answerNextAlert(platform::alertFirstButton + 1);
    app->openUpdate();
    ASSERT_EQ(ui->alerts().size(), 2u);
    EXPECT_EQ(ui->alerts()[1].informative,
              "This update was tried less than an hour ago. Please try again later.\n\nYou can download it from the "
              "support page instead.");
    EXPECT_EQ(count("/b.zip"), 1u);
    const auto pids = postedPids();
    EXPECT_EQ(std::count(pids.begin(), pids.end(), "update"), 1) << "a refusal is not announced as a reopening";
}

// A copy that does not run from an application bundle can never be replaced: the user who picks
// the update row hears that, once, and is never told that the app reopens.
TEST_F(UpdateOffer, CopyOutsideABundleGivesTheRealReasonOnce) {
    server.reply("GET", "/b.zip", qvtest::FakeReply{404, "", "text/plain"});
    inBundle = false;
    offer("1.38", url("/b.zip"));
    start();
    pollOnce();  // the unattended attempt stops at the same reason, silently
    ui->answerNextAlert(platform::alertFirstButton + 1);
    app->openUpdate();
    settle();
    EXPECT_FALSE(lastPosted("update")) << "nothing reopens";
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "Couldn't install the update automatically");
    EXPECT_EQ(ui->alerts()[0].informative,
              "The update could not be installed: this copy does not run from an application bundle\n\nYou can "
              "download it from the support page instead.");
    EXPECT_EQ(count("/b.zip"), 0u);
    EXPECT_FALSE(MacUpdater::busy());
}

TEST_F(UpdateOffer, SuccessfulInstallApprovesTheQuitThenTerminates) {
    const std::string apps = sb.tempDir() + "/Applications";
    fs::create_directories(apps);
    const std::string running = qvtest::makeBundle(apps, "Quorvell", "1.37.66", "old");
    TempDir d;
    qvtest::signBundle(qvtest::makeBundle(d.path(), "Quorvell", "1.38", "new"));
    server.reply("GET", "/b.zip", qvtest::FakeReply::raw(qvtest::zipFolder(d.path()), "application/zip"));
    auto& env = MacUpdater::environment();
    env.runningBundle = [running] { return running; };
    std::atomic<int> launches{0};
    env.launch = [&](const std::string&, const std::atomic<bool>&) {
        ++launches;
        log.add("launch");
        return true;
    };
    remote->session = true;
    offer("1.38", url("/b.zip"));
    start();
    app->openUpdate();
    ASSERT_TRUE(vt.runUntil([&] { return ui->terminated(); }, 20));
    settle();
    EXPECT_EQ(launches.load(), 1);
    auto calls = featureCalls();
    auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    EXPECT_LT(at("launch"), at("trayLock.allowTermination"));
    EXPECT_LT(at("trayLock.allowTermination"), at("trayLock.shouldTerminate"));
    EXPECT_TRUE(ui->alerts().empty());
}

TEST_F(UpdateOffer, SignOutDropsTheOfferAndTheDrivesKey) {
    server.reply("GET", "/b.zip", qvtest::FakeReply{404, "", "text/plain"});
    statusReply({{"ok", true}, {"drive", {{"on", false}}}});
    start();
    pollOnce();
    EXPECT_EQ(sb.secrets(platform::SecretTier::DataProtection).find("qv-drive", "tray-key"), "KEY-1");
    app->signOut();
    settle();
    EXPECT_EQ(sb.secrets(platform::SecretTier::DataProtection).find("qv-drive", "tray-key"), std::nullopt);
    EXPECT_FALSE(app->macUpdate);
}

} // namespace
} // namespace traytest
