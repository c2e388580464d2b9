// Launch, quit and the wiring of the device features.
#include "support/FolderHolder.h"
#include "tray/TrayTestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class LifecycleTest : public TrayTest {};

TEST_F(LifecycleTest, LaunchWithoutKeyShowsSignedOutMenuAndNeverCallsTheServer) {
    launch();
    EXPECT_THAT(ui->menuTitles(), ElementsAre("Quorvell  ·  Not signed in", "Sign In…", "Server…", "----",
                                              "Quit Quorvell"));
    EXPECT_EQ(ui->permissionRequests(), 1);
    // Banners with sound while the tray is frontmost, whatever the notification.
    auto shown = ui->presentInForeground(platform::UserNotification{});
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->banner);
    EXPECT_TRUE(shown->sound);
    EXPECT_EQ(ui->statusImage()->symbol, "lifepreserver");
    EXPECT_EQ(ui->statusToolTip(), "Quorvell");
    advance(120);
    EXPECT_THAT(server.requests(), IsEmpty());
    EXPECT_THAT(featureCalls(), ElementsAre("trayLock.start"));
    EXPECT_FALSE(app->polling());
}

// A tray that was killed left its private folders, with the secrets they held, in the temporary
// folder. The next start removes this user's folders of those names, whatever they hold, and
// follows no link: neither one in the place of such a folder nor one inside it. A folder that a
// running process still holds (another tray at an administrator prompt) stays.
TEST_F(LifecycleTest, LaunchSweepsThePrivateFoldersAKilledTrayLeft) {
    namespace fs = std::filesystem;
    const std::string tmp = std::getenv("TMPDIR");  // the sandbox's
    ASSERT_EQ(tmp.rfind(sb.tempDir(), 0), 0u);
    const std::string outside = sb.tempDir() + "/outside";
    fs::create_directories(outside + "/deep");
    std::ofstream(outside + "/keep") << "kept";
    std::ofstream(outside + "/deep/keep") << "kept";
    auto put = [&](const std::string& file) {
        fs::create_directories(fs::path(tmp + "/" + file).parent_path());
        std::ofstream(tmp + "/" + file) << "secret";
    };
    for (const char* f : {"qvvpn-Ab12Cd/qvvpn.conf", "qvrmm-7-x1Y2z3/qvra-7-0a1b2c3d.sh", "qvel-Q1w2E3/action.sh",
                          "qvss-R4t5Y6/vnc", "qvzm-U7i8O9/code", "qvai-P0a1S2/qvai-1.sh", "qv-fv-D3f4G5/qv-fv-x",
                          "qvbundleH6j7K8/report/logs/system.txt", "qvupdate-L9z0X1/out/A.app/file",
                          "qvrmm-unifi-ab12cd34-C2v3B4/jar", "other-N5m6Q7/keep", "qvvpn-/keep"})
        put(f);
    // Links: one inside a swept folder (to a file and to a folder outside), one in a folder's place.
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), (tmp + "/qvss-R4t5Y6/to-file").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tmp + "/qvbundleH6j7K8/report/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (tmp + "/qvel-Link00").c_str()), 0);
    std::ofstream(tmp + "/qvvpn-plainfile") << "not a folder";
    const bool root = ::geteuid() == 0;
    if (root) {
        put("qvzm-Other1/code");
        ASSERT_EQ(::chown((tmp + "/qvzm-Other1").c_str(), 65534, 65534), 0);  // another user's
    }

    FolderHolder live("qvrmm-8-");
    ASSERT_FALSE(live.path().empty());

    launch();

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp)) left.insert(e.path().filename().string());
    std::set<std::string> expected{"other-N5m6Q7", "qvvpn-", "qvel-Link00", "qvvpn-plainfile",
                                   fs::path(live.path()).filename().string()};
    if (root) expected.insert("qvzm-Other1");
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(live.path() + "/secret"));
    EXPECT_TRUE(fs::is_symlink(tmp + "/qvel-Link00"));
    std::string text;
    std::ifstream(outside + "/keep") >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(fs::exists(outside + "/deep/keep"));
}

TEST_F(LifecycleTest, LaunchWithKeyPollsFirstThenStartsTheFeaturesInOrder) {
    statusReply({{"ok", true}, {"user", {{"name", "Robin"}}}});
    launch("KEY-1");
    EXPECT_THAT(log.all(), ElementsAre("trayLock.start", "http /qvpsa/tray/status", "rmm.start", "trayLock.start",
                                       "remote.start", "screenTime.start", "consent.start"));
    auto status = server.requestsTo("/qvpsa/tray/status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].header("authorization"), "Bearer KEY-1");
    EXPECT_EQ(status[0].json(), nlohmann::json::object());
    EXPECT_EQ(ui->menuTitles().front(), "Quorvell  ·  Signed in as Robin");
}

TEST_F(LifecycleTest, KeyProviderFollowsTheKeyWithoutRestartingAndOutlivesTheController) {
    statusReply({{"ok", true}});
    launch("KEY-1");
    ASSERT_TRUE(rmm->provider);
    EXPECT_EQ(rmm->provider(), std::optional<std::string>("KEY-1"));

    // Read from another thread while the main thread signs out.
    std::optional<std::string> fromThread = std::string("unset");
    app->forgetKey();
    std::thread t([&] { fromThread = rmm->provider(); });
    t.join();
    EXPECT_EQ(fromThread, std::nullopt);
    EXPECT_EQ(Keychain::key(), std::nullopt);

    auto provider = rmm->provider;
    app.reset();
    EXPECT_EQ(provider(), std::nullopt);
}

TEST_F(LifecycleTest, QuitDefersToTheTrayLockAndMarksACleanExit) {
    launch();
    trayLock->reply = platform::TerminateReply::Cancel;
    ui->terminate();
    EXPECT_FALSE(ui->terminated());
    trayLock->reply = platform::TerminateReply::Now;
    ui->terminate();
    EXPECT_TRUE(ui->terminated());
    EXPECT_TRUE(log.has("trayLock.markCleanExit"));
    EXPECT_TRUE(ui->click({"Quit Quorvell"}));
    EXPECT_TRUE(log.has("trayLock.requestQuit"));
}

struct MessageCase {
    const char* name;
    bool critical;
    std::string key;
    bool ack;
    size_t windows;
    size_t alerts;
    std::vector<std::string> acks;  // bodies of /qvpsa/tray/ack
};

class UserMessageTest : public LifecycleTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(UserMessageTest, CheckInMessagesAreShownTheirWay) {
    const auto& c = GetParam();
    statusReply({{"ok", true}});
    launch("KEY-1");
    ui->allowUnscriptedAlerts();
    ui->pressInNextWindow("Acknowledge");
    if (c.ack) ui->answerNextAlert(platform::alertFirstButton);
    rmm->onUserMessage("Disk failing", "Back up now.", c.critical, c.key, 42, "warning", c.ack);
    settle();
    EXPECT_EQ(ui->windows().size(), c.windows);
    EXPECT_EQ(ui->alerts().size(), c.alerts);
    std::vector<std::string> acks;
    for (const auto& r : server.requestsTo("/qvpsa/tray/ack")) acks.push_back(r.json().value("key", ""));
    EXPECT_EQ(acks, c.acks);
    if (c.ack) {
        auto m = server.requestsTo("/qvrmm/agent/message-ack");
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].json(), (nlohmann::json{{"id", 42}}));
        EXPECT_EQ(m[0].header("authorization"), "Bearer KEY-1");
        EXPECT_EQ(ui->alerts()[0].style, platform::AlertStyle::Warning);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UserMessageTest,
                         ::testing::Values(MessageCase{"criticalWithKey", true, "k-9", false, 1, 0, {"k-9"}},
                                           MessageCase{"criticalWithoutKey", true, "", false, 1, 0, {}},
                                           MessageCase{"mustAnswer", true, "k-9", true, 0, 1, {}},
                                           MessageCase{"plain", false, "k-9", false, 0, 1, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, RmmNotificationsAndScreenTimeCallbacksReachTheTray) {
    statusReply({{"ok", true}});
    launch("KEY-1");
    rmm->compliance = "fail";
    rmm->onCompliance("Turn on FileVault.");
    rmm->onSgn("Install it.");
    screenTime->onNotify("screentime-warn", "10 minutes left", "Save your work.");
    auto ce = lastPosted("ce");
    ASSERT_TRUE(ce);
    EXPECT_EQ(ce->title, "Cyber Essentials — action needed");
    auto sgn = lastPosted("sgn");
    ASSERT_TRUE(sgn);
    EXPECT_EQ(sgn->userInfo["url"], server.baseUrl() + "/admin/qvpsa/new");
    EXPECT_TRUE(lastPosted("screentime-warn"));

    EXPECT_TRUE(screenTime->filteringActive());
    webfilter->paused = true;
    EXPECT_FALSE(screenTime->filteringActive());
}

TEST_F(LifecycleTest, TimesUpAlertOffersMoreTimeOnlyWithoutAPendingRequest) {
    statusReply({{"ok", true}});
    launch("KEY-1");
    ui->allowUnscriptedAlerts();
    ScreenTimeFeature::View v;
    v.state = "outside_hours";
    screenTime->onTimesUp(v);
    v.state = "over";
    v.requestPending = true;
    v.message = "Homework time.";
    screenTime->onTimesUp(v);
    auto alerts = ui->alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].message, "Outside allowed hours — web pages are blocked");
    EXPECT_THAT(alerts[0].buttons, ElementsAre("Ask for more time…", "OK"));
    EXPECT_EQ(alerts[0].informative, "Web pages are blocked. Quorvell support and the allowed sites still work.");
    EXPECT_THAT(alerts[1].buttons, ElementsAre("OK"));
    EXPECT_EQ(alerts[1].informative, "Homework time. Quorvell support and the allowed sites still work.");
    EXPECT_EQ(ui->policyChanges().back(), platform::ActivationPolicy::Accessory);
}

} // namespace
} // namespace traytest
