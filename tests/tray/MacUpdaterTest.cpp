// The self-updater against the fake server and bundle trees in temporary folders, signed with
// the test key that test executables pin.
#include "main/RemoteLog.h"
#include "platform/Archive.h"
#include "platform/CodeSignature.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "support/CallLog.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/UpdateBundles.h"
#include "support/VirtualTime.h"
#include "tray/AppController.h"
#include "tray/MacUpdater.h"
#include "tray/Versions.h"
#include "webfilter/MacDnsProxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using qvtest::FakeReply;
using qvtest::ZipEntry;

namespace {

using Result = std::optional<std::string>;
const std::atomic<bool> kStay{false};

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        RemoteLog::resetForTests();
        const char* t = std::getenv("TMPDIR");
        oldTmp_ = t ? t : "";
        work_ = sb.tempDir() + "/tmp";
        fs::create_directories(work_);
        setenv("TMPDIR", work_.c_str(), 1);
        apps = sb.tempDir() + "/Applications";
        fs::create_directories(apps);
        running = qvtest::makeBundle(apps, "Quorvell", "1.37.66", "old");
        auto& env = MacUpdater::environment();
        env.runningBundle = [this] { return running; };
        // By mode bits, so that the tests mean the same when run as root.
        env.writable = [](const std::string& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWUSR);
        };
        env.launch = [this](const std::string& app, const std::atomic<bool>& cancel) {
            events.add("launch " + fs::path(app).filename().string());
            platform::dispatch().main().async([] {});  // wakes the test's runUntil
            if (hangLaunch)
                while (!cancel) std::this_thread::yield();
            return true;
        };
        env.quit = [this] { events.add("quit"); };
    }
    void TearDown() override {
        MacUpdater::resetEnvironment();
        MacUpdater::environment().quit = {};
        platform::setArchive(nullptr);
        fs::permissions(apps, fs::perms::owner_all, fs::perm_options::add);
        if (oldTmp_.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", oldTmp_.c_str(), 1);
        RemoteLog::resetForTests();
    }

    // A signed build of `version` zipped, served at /build.zip.
    std::string signedZip(const std::string& version, const std::string& name = "Quorvell",
                          const std::function<void(const std::string&)>& tweak = {}) {
        TempDir d;
        const std::string app = qvtest::makeBundle(d.path(), name, version, "new " + version);
        qvtest::signBundle(app);
        if (tweak) tweak(app);
        return qvtest::zipFolder(d.path());
    }
    void serve(const std::string& zip) { server.reply("GET", "/build.zip", FakeReply::raw(zip, "application/zip")); }

    Result run(const std::string& version, const std::string& sha = "", std::string url = "") {
        if (url.empty()) url = server.baseUrl() + "/build.zip";
        std::optional<Result> out;
        MacUpdater::update(version, url, sha, [&](const Result& r) { out = r; });
        EXPECT_TRUE(vt.runUntil([&] { return out.has_value(); }, 20));
        return out.value_or("no answer");
    }
    std::string exeText() {
        std::string s;
        platform::readFile(running + "/Contents/MacOS/qvagent", s);
        return s;
    }
    std::string log() {
        std::string s;
        platform::readFile(RemoteLog::path(), s);
        return s;
    }
    bool workGone() { return fs::is_empty(work_); }

    PlatformSandbox sb;
    VirtualTime vt;
    qvtest::FakeProviderServer server;
    std::string apps, running;
    qvtest::CallLog events;
    std::atomic<bool> hangLaunch{false};

private:
    std::string oldTmp_, work_;
};

TEST(UpdaterVersions, DottedComparison) {
    struct Case {
        const char *a, *b;
        bool older;
    };
    for (const auto& c : std::vector<Case>{{"1.9", "1.10", true}, {"1.10", "1.9", false}, {"1.2", "1.2.0", false},
                                           {"1.2.0", "1.2", false}, {"1.2.beta", "1.2", false}, {"1.2", "1.2.1", true},
                                           {"1..3", "1.3", false}, {"1.-1", "1.0", true}, {"", "0.0.1", true},
                                           {"1.99999999999999999999", "1.1", true}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Versions::isOlder(c.a, c.b), c.older);
        EXPECT_EQ(AppController::isNewer(c.b, c.a), c.older);  // the mirror
    }
}

TEST_F(Updater, SkipRules) {
    const std::string sha(64, 'a');
    sb.defaults().set("qvtray.update.lastInstalledSha", sha);
    EXPECT_EQ(MacUpdater::skipReason("1.37.66", sha), "offered build is the one already installed (sha matches)");
    EXPECT_EQ(MacUpdater::skipReason("1.37.66", std::string(64, 'A')),
              "offered build is the one already installed (sha matches)");
    EXPECT_EQ(MacUpdater::skipReason("1.37.67", sha), std::nullopt) << "the running build is older";
    EXPECT_EQ(MacUpdater::skipReason("1.37.66", ""), std::nullopt);

    sb.defaults().set("qvtray.update.lastVersion", "1.38");
    sb.defaults().set("qvtray.update.lastAt", vt.now());
    vt.advance(30 * 60);
    EXPECT_EQ(MacUpdater::skipReason("1.38", ""), "already updated to 1.38 within the last hour");
    EXPECT_EQ(MacUpdater::skipReason("1.39", ""), std::nullopt);
    vt.advance(31 * 60);
    EXPECT_EQ(MacUpdater::skipReason("1.38", ""), std::nullopt);
}

TEST_F(Updater, EarlyRefusalsAnswerAtOnce) {
    server.reply("GET", "/build.zip", FakeReply::hanging());
    std::optional<Result> first;
    MacUpdater::update("1.38", server.baseUrl() + "/build.zip", "", [&](const Result& r) { first = r; });
    ASSERT_TRUE(MacUpdater::busy());
    struct Case {
        const char *version, *url, *message;
    };
    for (const auto& c : std::vector<Case>{{"1.39", "http://127.0.0.1:1/x.zip", "An update is already being installed."}}) {
        Result r = "unset";
        MacUpdater::update(c.version, c.url, "", [&](const Result& m) { r = m; });
        EXPECT_EQ(r, c.message);
    }
    server.stop();
    ASSERT_TRUE(vt.runUntil([&] { return first.has_value(); }, 20));
    EXPECT_FALSE(MacUpdater::busy());
    sb.defaults().set("qvtray.update.lastInstalledSha", "ab");
    for (const auto& c : std::vector<Case>{{"1.40", "not a url", "The update link is not valid."},
                                           {"1.40", "file:///tmp/x.zip", "The update link is not valid."},
                                           {"1.40", "ftp://127.0.0.1/x.zip", "The update link is not valid."},
                                           {"1.38", "http://127.0.0.1:1/x.zip",
                                            "This update was tried less than an hour ago. Please try again later."},
                                           {"1.37.66", "http://127.0.0.1:1/x.zip", "This build is already installed."}}) {
        SCOPED_TRACE(c.url);
        Result r = "unset";
        MacUpdater::update(c.version, c.url, "AB", [&](const Result& m) { r = m; });
        EXPECT_EQ(r, c.message);
        EXPECT_FALSE(MacUpdater::busy());
    }
    EXPECT_NE(log().find("update: skipped — already updated to 1.38 within the last hour"), std::string::npos);

    // A copy outside an application bundle can never be replaced: that reason comes first, even
    // within the hour of an attempt, and nothing is fetched.
    MacUpdater::environment().runningBundle = [] { return std::string(); };
    for (const char* version : {"1.38", "1.41"}) {
        Result r = "unset";
        MacUpdater::update(version, server.baseUrl() + "/build.zip", "", [&](const Result& m) { r = m; });
        EXPECT_EQ(r, "The update could not be installed: this copy does not run from an application bundle");
        EXPECT_FALSE(MacUpdater::busy());
    }
    EXPECT_NE(log().find("update: skipped — this copy does not run from an application bundle"), std::string::npos);
    EXPECT_EQ(sb.defaults().get("qvtray.update.lastVersion"), "1.38") << "no attempt is recorded";
}

TEST_F(Updater, InstallsSwapsAndRelaunches) {
    const std::string zip = signedZip("1.38");
    serve(zip);
    const std::string sha = platform::crypto::sha256Hex(zip);
    std::string upper = sha;
    for (auto& c : upper) c = char(std::toupper(c));
    EXPECT_EQ(run("1.38", upper), std::nullopt);
    EXPECT_EQ(exeText(), "new 1.38");
    EXPECT_FALSE(fs::exists(apps + "/Quorvell.old.app"));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"launch Quorvell.app", "quit"}));
    EXPECT_EQ(sb.defaults().get("qvtray.update.lastInstalledSha"), upper);
    EXPECT_EQ(sb.defaults().get("qvtray.update.lastVersion"), "1.38");
    EXPECT_FALSE(MacUpdater::busy());
    EXPECT_TRUE(workGone());
    const std::string l = log();
    for (const char* line : {"update: 1.37.66 → 1.38, downloading", "update: downloaded ",
                             "update: Quorvell.app unpacked and QV signature verified", "update: installed, relaunching"})
        EXPECT_NE(l.find(line), std::string::npos) << line;
}

// A framework's links, each copied under its own name in both ways of swapping.
TEST_F(Updater, LinksInTheBundleArriveUnderTheirOwnNames) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "contents swapped in place" : "bundle swapped");
        const std::string version = inPlace ? "1.39" : "1.38";
        if (inPlace) fs::permissions(apps, fs::perms::owner_write, fs::perm_options::remove);
        TempDir d;
        const std::string app = qvtest::makeBundle(d.path(), "Quorvell", version, "new " + version);
        const std::string f = app + "/Contents/Frameworks/Q.framework";
        fs::create_directories(f + "/Versions/A");
        platform::writeFileAtomic(f + "/Versions/A/Q", "lib");
        fs::create_symlink("A", f + "/Versions/Current");
        fs::create_symlink("Versions/Current/Q", f + "/Q");
        fs::create_symlink("MacOS/qvagent", app + "/Contents/cur");
        qvtest::signBundle(app);
        serve(qvtest::zipFolder(d.path()));
        EXPECT_EQ(run(version), std::nullopt);
        EXPECT_EQ(exeText(), "new " + version);
        const std::string g = running + "/Contents/Frameworks/Q.framework";
        EXPECT_EQ(fs::read_symlink(running + "/Contents/cur"), "MacOS/qvagent");
        EXPECT_EQ(fs::read_symlink(g + "/Versions/Current"), "A");
        EXPECT_EQ(fs::read_symlink(g + "/Q"), "Versions/Current/Q");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(g + "/Versions/A/Q")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(running + "/Contents/MacOS/qvagent")));
        EXPECT_EQ(platform::makeManifestSignature()->verify(running, kStay), 0);
        fs::permissions(apps, fs::perms::owner_write, fs::perm_options::add);
    }
}

// A build that gives only its build number: the updater installs it as newer, and the
// forwarder's check for an updated binary then reads the same version from it and relaunches.
TEST_F(Updater, TheForwarderReadsTheInstalledVersionAsTheUpdaterDid) {
    serve(signedZip("1.38", "Quorvell", [](const std::string& app) {
        platform::writeFileAtomic(app + "/Contents/Info.plist",
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>CFBundleVersion</key><string>1.38</string>"
                                  "<key>CFBundleExecutable</key><string>qvagent</string></dict></plist>\n");
        qvtest::signBundle(app);
    }));
    EXPECT_EQ(run("1.38"), std::nullopt);
    EXPECT_EQ(exeText(), "new 1.38");
    EXPECT_EQ(MacDnsProxy::updatedBundleVersion(running + "/Contents/MacOS/qvagent"), "1.38");
}

TEST_F(Updater, NoChecksumStillNeedsTheSignatureAndRedirectsAreFollowed) {
    serve(signedZip("1.38"));
    server.reply("GET", "/latest", FakeReply{302, "", "text/plain", {{"Location", "/build.zip"}}});
    EXPECT_EQ(run("1.38", "", server.baseUrl() + "/latest"), std::nullopt);
    EXPECT_EQ(exeText(), "new 1.38");
    EXPECT_EQ(sb.defaults().get("qvtray.update.lastInstalledSha"), std::nullopt);
}

TEST_F(Updater, DownloadFailures) {
    server.reply("GET", "/gone.zip", FakeReply{404, "", "text/plain"});
    server.reply("GET", "/sneaky", FakeReply{302, "", "text/plain", {{"Location", "file:///etc/passwd"}}});
    server.reply("GET", "/loop", FakeReply{302, "", "text/plain", {{"Location", "/loop"}}});
    serve(signedZip("1.38"));
    struct Case {
        const char *version, *path, *sha, *message;
    };
    for (const auto& c : std::vector<Case>{
             {"1.38", "/gone.zip", "", "Could not download the update: HTTP 404."},
             {"1.39", "/sneaky", "",
              "Could not download the update: it was redirected to an address that is not http or https."},
             {"1.40", "/loop", "", "Could not download the update: too many redirects."},
             {"1.41", "/build.zip", "00",
              "The downloaded update did not match its checksum, so it was not installed."}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(run(c.version, c.sha, server.baseUrl() + c.path), c.message);
        EXPECT_EQ(exeText(), "old");
        EXPECT_FALSE(MacUpdater::busy());
        EXPECT_NE(log().find(std::string("update: failed — ") + c.message), std::string::npos);
    }
    EXPECT_TRUE(events.all().empty());
    EXPECT_TRUE(workGone());
}

TEST_F(Updater, StalledDownloadEndsAtTheWholeTransferBound) {
    server.reply("GET", "/build.zip", FakeReply::hanging());
    std::optional<Result> out;
    MacUpdater::update("1.38", server.baseUrl() + "/build.zip", "", [&](const Result& r) { out = r; });
    ASSERT_TRUE(server.waitFor("/build.zip", 1, 5));
    vt.advance(179);
    vt.runUntilIdle();
    EXPECT_FALSE(out);
    vt.advance(1);
    ASSERT_TRUE(vt.runUntil([&] { return out.has_value(); }, 5));
    EXPECT_EQ(*out, "Could not download the update: The request timed out.");
    EXPECT_FALSE(MacUpdater::busy());
    server.stop();
}

TEST_F(Updater, RefusedBuildsLeaveTheRunningCopyUntouched) {
    struct Case {
        const char* what;
        std::function<std::string()> zip;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"another key",
         [&] { return signedZip("1.38", "Quorvell", [](auto& a) { qvtest::signBundle(a, "other-signing-key.pem"); }); },
         "codesign failed (3)"},
        {"unsigned",
         [&] { return signedZip("1.38", "Quorvell", [](auto& a) { fs::remove(a + "/Contents/CodeManifest.sig"); }); },
         "codesign failed (1)"},
        {"a file changed after signing",
         [&] {
             return signedZip("1.38", "Quorvell",
                              [](auto& a) { platform::writeFileAtomic(a + "/Contents/MacOS/qvagent", "evil"); });
         },
         "codesign failed (1)"},
        {"a file added after signing",
         [&] {
             return signedZip("1.38", "Quorvell", [](auto& a) { platform::writeFileAtomic(a + "/Contents/x", "e"); });
         },
         "codesign failed (1)"},
        {"a link leaving the bundle",
         [&] {
             TempDir d;
             const std::string app = qvtest::makeBundle(d.path(), "Quorvell", "1.38");
             fs::create_symlink("../../../x", app + "/Contents/out");
             qvtest::signBundle(app);
             return qvtest::zipFolder(d.path());
         },
         "unpacking failed: the archive holds a link leading out: Quorvell.app/Contents/out"},
        {"an older signed build", [&] { return signedZip("1.37.0"); },
         "the update's version 1.37.0 is not newer than 1.37.66"},
        {"two bundles named otherwise",
         [&] {
             TempDir d;
             qvtest::signBundle(qvtest::makeBundle(d.path(), "One", "1.38"));
             qvtest::signBundle(qvtest::makeBundle(d.path(), "Two", "1.38"));
             return qvtest::zipFolder(d.path());
         },
         "the update did not contain Quorvell.app"},
        {"../x in the archive", [&] { return qvtest::zipEntries({{ZipEntry::File, "../x", "evil"}}); },
         "unpacking failed: the archive names a path outside its folder: ../x"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.zip());
        const std::string version = "1.38." + std::to_string(++n);
        EXPECT_EQ(run(version), std::string("The update could not be installed: ") + c.error);
        EXPECT_EQ(exeText(), "old");
        EXPECT_FALSE(fs::exists(apps + "/Quorvell.old.app"));
        EXPECT_FALSE(fs::exists(sb.tempDir() + "/x"));
        EXPECT_TRUE(workGone());
    }
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(fs::directory_iterator(apps)->path().filename(), "Quorvell.app");
}

TEST_F(Updater, ReadOnlyApplicationsFolderSwapsTheContentsInPlace) {
    serve(signedZip("1.38"));
    fs::permissions(apps, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_EQ(run("1.38"), std::nullopt);
    EXPECT_EQ(exeText(), "new 1.38");
    EXPECT_FALSE(fs::exists(running + "/Contents.old"));
    EXPECT_FALSE(fs::exists(running + "/Contents.new"));
    EXPECT_NE(log().find("update: Applications folder not writable; replacing the app's contents in place"),
              std::string::npos);

    serve(signedZip("1.39"));
    fs::permissions(running, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_EQ(run("1.39"), "The update could not be installed: this Mac's copy is managed and not writable here");
    fs::permissions(running, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(exeText(), "new 1.38");
}

TEST_F(Updater, HangingStepsTimeOutAndRollTheSwapBack) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "contents swapped in place" : "bundle swapped");
        if (inPlace) fs::permissions(apps, fs::perms::owner_write, fs::perm_options::remove);
        serve(signedZip(inPlace ? "1.39" : "1.38"));
        hangLaunch = true;
        std::optional<Result> out;
        MacUpdater::update(inPlace ? "1.39" : "1.38", server.baseUrl() + "/build.zip", "", [&](const Result& r) { out = r; });
        ASSERT_TRUE(vt.runUntil([&] { return !events.all().empty(); }, 20));
        vt.advance(9);
        EXPECT_FALSE(out);
        vt.advance(1);
        ASSERT_TRUE(vt.runUntil([&] { return out.has_value(); }, 20));
        EXPECT_EQ(*out, "The update could not be installed: relaunching did not finish within 10 s");
        EXPECT_EQ(exeText(), "old");
        EXPECT_FALSE(fs::exists(apps + "/Quorvell.old.app"));
        EXPECT_FALSE(fs::exists(running + "/Contents.old"));
        EXPECT_FALSE(MacUpdater::busy());
        EXPECT_TRUE(workGone());
        EXPECT_EQ(events.all(), std::vector<std::string>{"launch Quorvell.app"}) << "no quit";
        events.clear();
        fs::permissions(apps, fs::perms::owner_write, fs::perm_options::add);
    }
}

// Unpacks nothing until told to stop.
struct HangingArchive : platform::Archive {
    std::atomic<bool> entered{false};
    std::string unzip(const std::string&, const std::string&, const platform::ArchiveLimits&,
                      const std::atomic<bool>& cancel) override {
        entered = true;
        platform::dispatch().main().async([] {});
        while (!cancel) std::this_thread::yield();
        return "stopped";
    }
};

TEST_F(Updater, HangingUnpackTimesOutAndClearsBusy) {
    auto hanging = std::make_shared<HangingArchive>();
    platform::setArchive(hanging);
    serve(signedZip("1.38"));
    std::optional<Result> out;
    MacUpdater::update("1.38", server.baseUrl() + "/build.zip", "", [&](const Result& r) { out = r; });
    ASSERT_TRUE(vt.runUntil([&] { return hanging->entered.load(); }, 20));
    vt.advance(300);
    ASSERT_TRUE(vt.runUntil([&] { return out.has_value(); }, 20));
    EXPECT_EQ(*out, "The update could not be installed: unpacking did not finish within 300 s");
    EXPECT_FALSE(MacUpdater::busy());
    EXPECT_TRUE(workGone());
    EXPECT_EQ(exeText(), "old");
}

// Ignores the stop until the test lets it go, then reads everything it was handed: by then the
// install that called it has long given up and gone on.
struct StubbornArchive : platform::Archive {
    std::atomic<bool> entered{false}, release{false}, left{false};
    std::atomic<size_t> seenZipBytes{0};
    std::string unzip(const std::string& zip, const std::string& dest, const platform::ArchiveLimits& limits,
                      const std::atomic<bool>&) override {
        entered = true;
        platform::dispatch().main().async([] {});
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string copy = zip, where = dest;  // every byte read
        seenZipBytes = copy.size() + (where.empty() || limits.maxEntries == 0 ? 1 : 0);
        left = true;
        return "stopped late";
    }
};

TEST_F(Updater, AStepThatIgnoresTheStopFailsTheInstallAfterAGrace) {
    auto stubborn = std::make_shared<StubbornArchive>();
    platform::setArchive(stubborn);
    const std::string zip = signedZip("1.38");
    serve(zip);
    std::optional<Result> out;
    MacUpdater::update("1.38", server.baseUrl() + "/build.zip", "", [&](const Result& r) { out = r; });
    ASSERT_TRUE(vt.runUntil([&] { return stubborn->entered.load(); }, 20));
    vt.advance(304);
    EXPECT_FALSE(vt.runUntil([&] { return out.has_value(); }, 0.2)) << "told to stop, it gets a few seconds";
    vt.advance(1);
    const bool answered = vt.runUntil([&] { return out.has_value(); }, 20);
    stubborn->release = true;  // the step left behind may end now
    ASSERT_TRUE(answered);
    EXPECT_EQ(*out, "The update could not be installed: unpacking did not finish within 300 s");
    EXPECT_FALSE(MacUpdater::busy());
    EXPECT_EQ(exeText(), "old");
    EXPECT_NE(log().find("update: unpacking did not stop when told to; left behind"), std::string::npos);
    // What the step was handed is still there when it gets to it (the sanitizer pass would see it
    // read freed memory otherwise).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stubborn->left && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(stubborn->left);
    EXPECT_EQ(stubborn->seenZipBytes, zip.size());
}

} // namespace
