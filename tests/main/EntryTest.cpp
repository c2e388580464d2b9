#include "app/Composition.h"
#include "app/Entry.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "main/RemoteLog.h"
#include "platform/HttpTransport.h"
#include "support/FakePathMonitor.h"
#include "support/FakeProviderServer.h"
#include "support/FileSettings.h"
#include "support/ForkedChild.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"
#include "tray/AppController.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using Entry::Mode;

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    Mode mode;
    std::string code;
};

class EntryChooseMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EntryChooseMode, PicksTheRole) {
    const auto& c = GetParam();
    Entry::Choice got = Entry::chooseMode(c.args);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.code, c.code);
}

const std::string self = "/Applications/Quorvell.app/Contents/MacOS/qvagent";

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryChooseMode,
    ::testing::Values(
        ModeCase{"NoFlags", {self}, Mode::MenuBar, ""},
        ModeCase{"EmptyArgs", {}, Mode::MenuBar, ""},
        ModeCase{"DnsProxy", {self, "--dns-proxy"}, Mode::DnsProxy, ""},
        ModeCase{"DnsGuard", {self, "--dns-guard"}, Mode::DnsGuard, ""},
        ModeCase{"ProxyBeatsGuard", {self, "--dns-guard", "--dns-proxy"}, Mode::DnsProxy, ""},
        ModeCase{"GuardBeatsService", {self, "--zm-service", "--dns-guard"}, Mode::DnsGuard, ""},
        ModeCase{"Service", {self, "--zm-service"}, Mode::ZmService, ""},
        ModeCase{"ServiceBeatsSetup", {self, "--zm-setup", "ABC", "--zm-service"}, Mode::ZmService, ""},
        ModeCase{"SetupWithCode", {self, "--zm-setup", "ABC-123"}, Mode::ZmSetup, "ABC-123"},
        ModeCase{"SetupCodeMayBeEmpty", {self, "--zm-setup", ""}, Mode::ZmSetup, ""},
        ModeCase{"SetupLastIsIgnored", {self, "--zm-setup"}, Mode::MenuBar, ""},
        ModeCase{"SetupThenProxy", {self, "--zm-setup", "--dns-proxy"}, Mode::DnsProxy, ""},
        ModeCase{"SetupTwice", {self, "--zm-setup", "--zm-setup"}, Mode::ZmSetup, "--zm-setup"},
        ModeCase{"FirstSetupWins", {self, "--zm-setup", "one", "--zm-setup", "two"}, Mode::ZmSetup, "one"},
        ModeCase{"FlagsAreExact", {self, "--dns-proxy=1", "--ZM-SERVICE", "-zm-setup", "x"}, Mode::MenuBar, ""},
        ModeCase{"ProgramPathNeverMatches", {"--zm-setup-tool", "x"}, Mode::MenuBar, ""},
        ModeCase{"ProgramNamedLikeTheForwarder", {"--dns-proxy"}, Mode::MenuBar, ""},
        ModeCase{"ProgramNamedLikeTheGuard", {"--dns-guard", "--zm-service"}, Mode::ZmService, ""},
        ModeCase{"ProgramNamedLikeTheSetUp", {"--zm-setup", "ABC"}, Mode::MenuBar, ""},
        ModeCase{"ProgramNamedLikeTheSetUpThenFlag", {"--zm-setup", "--zm-setup", "ABC"}, Mode::ZmSetup, "ABC"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(EntrySetupReport, OkOrFailLine) {
    EXPECT_EQ(Entry::setupReport(""), "OK\n");
    EXPECT_EQ(Entry::setupReport("code expired"), "FAIL: code expired\n");
    EXPECT_EQ(Entry::setupReport("two\nlines"), "FAIL: two\nlines\n");
}

// The menu-bar role's start gives a session's pictures back when they are freed: after the first
// large block is freed, glibc would otherwise serve later ones from its heap and keep them. In a
// child of its own: the settings last for the process.
TEST(EntryMenuBar, PicturesFreedAfterTheStartGoBackToTheSystem) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "about glibc's allocator";
#else
    constexpr size_t kPicture = size_t(8) << 20;
    qvtest::inChild([] {
        Entry::prepareMenuBar();
        auto picture = [&] {
            std::unique_ptr<char[]> p(new char[kPicture]);
            std::memset(p.get(), 1, kPicture);
            return p;
        };
        picture().reset();  // the first one
        const size_t heldBefore = mallinfo2().fordblks;
        std::vector<std::unique_ptr<char[]>> pictures, pins;
        for (int i = 0; i < 4; ++i) {
            pictures.push_back(picture());
            pins.emplace_back(new char[1024]);  // keeps the freed pictures apart
        }
        pictures.clear();
        EXPECT_LT(mallinfo2().fordblks, heldBefore + kPicture)
            << "the start left the allocator's threshold to glibc: freed pictures stay in the heap";
    });
#endif
}

// A settings file that cannot be read for a while is told once where the user looks, by its name:
// what the user changes meanwhile is not kept. In a child of its own: the start's hooks last for
// the process.
TEST(EntryMenuBar, SettingsThatCannotBeReadForAWhileAreToldOnce) {
    qvtest::inChild([] {
        PlatformSandbox sb;
        VirtualTime vt;
        auto ui = qvtest::UiDriver::install();
        ui->requestNotificationPermission(true, true, nullptr);
        RemoteLog::resetForTests();
        qvtest::FileSettings settings("com.quorvell.agent");
        ASSERT_TRUE(Config::setOption(Config::popupCallsKey, false));
        Entry::prepareMenuBar();
        settings.failReads(EIO);
        for (int i = 0; i < 60; ++i, vt.advance(1)) Config::option(Config::popupCallsKey);
        std::vector<platform::UserNotification> told;
        for (const auto& n : ui->posted())
            if (n.title == "Setting not saved") told.push_back(n);
        ASSERT_EQ(told.size(), 1u) << ui->posted().size() << " notifications";
        EXPECT_NE(told[0].body.find(settings.file()), std::string::npos) << told[0].body;
        // Worded as a change that could not be stored is (Config::tellNotSaved).
        EXPECT_NE(told[0].body.find(" cannot be read or written just now, so "), std::string::npos) << told[0].body;
    });
}

// The real transport for the fake provider server; a request for any other address is only
// recorded (nothing leaves this machine) and gets no answer.
class LoopbackOnlyTransport : public platform::HttpTransport {
public:
    explicit LoopbackOnlyTransport(std::string base) : base_(std::move(base) + "/") {}
    ~LoopbackOnlyTransport() override {
        for (auto& t : answers_) t.join();
    }
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest& rq,
                                              std::function<void(platform::HttpResponse)> done) override {
        std::lock_guard g(lock_);
        sent_.push_back(rq);
        if (rq.url.rfind(base_, 0) == 0) return real_->start(rq, std::move(done));
        answers_.emplace_back([done = std::move(done)] { done(platform::HttpResponse{}); });
        return std::make_shared<NoTask>();
    }
    // The addresses of the requests that carried `secret` in a header or their body.
    std::vector<std::string> carrying(const std::string& secret) {
        std::lock_guard g(lock_);
        std::vector<std::string> urls;
        for (const auto& rq : sent_) {
            bool found = rq.body.find(secret) != std::string::npos;
            for (const auto& header : rq.headers) found = found || header.second.find(secret) != std::string::npos;
            if (found) urls.push_back(rq.url);
        }
        return urls;
    }

private:
    struct NoTask : platform::HttpTask {
        void cancel() override {}
    };
    const std::string base_;
    const std::shared_ptr<platform::HttpTransport> real_ = platform::makeCurlTransport();
    std::mutex lock_;
    std::vector<platform::HttpRequest> sent_;
    std::vector<std::thread> answers_;
};

// The tray as main() puts it together and starts it, with fakes only at the platform's edge: the
// provider on loopback, scripted tools, a sandboxed file system, the settings in their real file.
// For a child of its own: the start's hooks and the features' shared parts last for the process.
struct ShippedTray {
    PlatformSandbox sb;
    VirtualTime vt;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    qvtest::ScopedRunner runner;
    ScopedPathMonitor monitor;
    qvtest::FakeProviderServer server;
    std::shared_ptr<LoopbackOnlyTransport> transport = std::make_shared<LoopbackOnlyTransport>(server.baseUrl());
    std::shared_ptr<platform::HttpTransport> previousTransport = platform::setHttpTransport(transport);
    qvtest::FileSettings settings{"com.quorvell.agent"};
    std::shared_ptr<AppController> app;

    ShippedTray() {
        runner->onShMatching(".*", qvtest::ok(""));
        for (const char* tool : {"/sbin/ifconfig", "/usr/bin/pmset", "/usr/sbin/scutil", "/usr/bin/sw_vers",
                                 "/usr/sbin/system_profiler", "/usr/sbin/sysctl", "/sbin/route", "/usr/bin/pgrep",
                                 "/usr/libexec/ApplicationFirewall/socketfilterfw"})
            runner->onTool(tool, qvtest::failed(1));
        RemoteLog::resetForTests();
    }
    ~ShippedTray() {
        app.reset();
        vt.runUntilIdle();
        server.stop();
        platform::setHttpTransport(previousTransport);
    }
    void launch() {
        Entry::prepareMenuBar();
        app = std::make_shared<AppController>(app::shippedFeatures(app::makeAgent()));
        app->applicationDidFinishLaunching();
    }
    void advance(double seconds) {
        for (double end = vt.now() + seconds; vt.now() < end;) {
            vt.advance(1);
            vt.runUntilIdle();
        }
    }
    std::vector<platform::UserNotification> posted(const std::string& title) const {
        std::vector<platform::UserNotification> found;
        for (const auto& n : ui->posted())
            if (n.title == title) found.push_back(n);
        return found;
    }
};

// A signed-in tray whose settings cannot be read from the very first read does not know which
// server its key belongs to: nothing carrying the key leaves, to the built-in server or any other,
// and the failure is told once. Once the settings read, the key goes to the server they name.
TEST(EntryMenuBar, SettingsNeverReadSendNoKeyAndAreToldOnce) {
    qvtest::inChild(
        [] {
            ShippedTray t;
            t.settings.write({{Config::serverKey, t.server.baseUrl()}});
            t.settings.failReads(EIO);
            Keychain::setKey("tray-key-1");
            t.launch();
            t.advance(60);
            EXPECT_EQ(t.transport->carrying("tray-key-1"), std::vector<std::string>{});
            const auto told = t.posted("Setting not saved");
            ASSERT_EQ(told.size(), 1u);
            EXPECT_NE(told[0].body.find(t.settings.file()), std::string::npos) << told[0].body;

            platform::setDefaultsFaults({});
            t.advance(30);
            const auto keyed = t.transport->carrying("tray-key-1");
            EXPECT_FALSE(keyed.empty()) << "the key never went out once the settings were read";
            for (const auto& url : keyed) EXPECT_EQ(url.rfind(t.server.baseUrl() + "/", 0), 0u) << url;
            ASSERT_FALSE(t.server.requestsTo("/qvpsa/tray/status").empty());
            EXPECT_EQ(t.server.requestsTo("/qvpsa/tray/status")[0].header("authorization"), "Bearer tray-key-1");
            EXPECT_EQ(t.posted("Setting not saved").size(), 1u);
        },
        120);
}

// A signed-out tray with nothing to do reads its settings at the start and then not again for a
// long while: a failure that lasts is still told, once, from the settings' own reads.
TEST(EntryMenuBar, ALastingFailureIsToldToAnIdleSignedOutTray) {
    qvtest::inChild(
        [] {
            ShippedTray t;
            t.settings.write({{Config::serverKey, t.server.baseUrl()}});
            t.settings.failReads(EIO);
            t.launch();
            t.advance(300);
            const auto told = t.posted("Setting not saved");
            ASSERT_EQ(told.size(), 1u);
            EXPECT_NE(told[0].body.find(t.settings.file()), std::string::npos) << told[0].body;
        },
        120);
}

} // namespace
