#pragma once
// The tray controller under test: a sandboxed platform, virtual time, the UI driver, the fake
// provider server on loopback (reached through the real Api and transport), and recording
// twins of the device features that share one call log.
#include "inventory/MacFacts.h"
#include "support/FixedVolumeSystem.h"
#include "main/Brand.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "platform/HttpTransport.h"
#include "support/CallLog.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"
#include "tray/AppController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace traytest {

using CallLog = qvtest::CallLog;

// The real transport, counting the exchanges in flight and logging each request's path.
class CountingTransport : public platform::HttpTransport {
public:
    CountingTransport(std::shared_ptr<platform::HttpTransport> inner, CallLog& log) : inner_(std::move(inner)), log_(log) {}
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest& rq,
                                              std::function<void(platform::HttpResponse)> done) override {
        std::string path = rq.url.substr(rq.url.find('/', rq.url.find("://") + 3));
        log_.add("http " + path);
        ++inflight;
        return inner_->start(rq, [this, done](platform::HttpResponse r) {
            done(std::move(r));
            // Queued behind the completion, which the transport's `done` puts on the main queue.
            platform::dispatch().main().async([this] { --inflight; });
        });
    }
    std::atomic<int> inflight{0};

private:
    std::shared_ptr<platform::HttpTransport> inner_;
    CallLog& log_;
};

// The start-up volume the disk check reads: roomy unless a test says otherwise, so that this
// machine's own disk never shows in a test.
struct FixedVolume : qvtest::FixedVolumeSystem {
    FixedVolume() { volume = Volume{1e12, 5e11}; }
};

struct FakeRmm : RmmFeature {
    explicit FakeRmm(CallLog& l) : log(l) {}
    CallLog& log;
    TextCallback onSgn, onCompliance;
    std::function<void()> onChanged;
    UserMessageCallback onUserMessage;
    TrayKeyProvider provider;
    std::string compliance;
    std::atomic<bool> webfilterOn{true};
    View mirror;  // what view() hands the menu
    bool forwarderRoute = false;
    std::string installMessage;
    void checkinNow() override { log.add("rmm.checkinNow"); }
    View view() const override { return mirror; }
    bool needsDnsForwarder() const override { return forwarderRoute; }
    std::string installDnsForwarder() override {
        log.add("rmm.installDnsForwarder");
        return installMessage;
    }
    void setOnSgnMissing(TextCallback cb) override { onSgn = std::move(cb); }
    void setOnCompliance(TextCallback cb) override { onCompliance = std::move(cb); }
    void setOnChanged(std::function<void()> cb) override { onChanged = std::move(cb); }
    void setOnUserMessage(UserMessageCallback cb) override { onUserMessage = std::move(cb); }
    void start(TrayKeyProvider key) override {
        log.add("rmm.start");
        provider = std::move(key);
    }
    void stop() override { log.add("rmm.stop"); }
    std::string complianceState() const override { return compliance; }
    std::string webfilterState() const override { return webfilterOn ? "on" : "off"; }
};

struct FakeTrayLock : TrayLockFeature {
    explicit FakeTrayLock(CallLog& l) : log(l) {}
    CallLog& log;
    bool allowSignOut = true;
    platform::TerminateReply reply = platform::TerminateReply::Now;
    void start(TrayKeyProvider) override { log.add("trayLock.start"); }
    void requestSignOut(std::function<void()> then) override {
        log.add("trayLock.requestSignOut");
        if (allowSignOut) platform::dispatch().main().async(std::move(then));
    }
    void requestQuit() override { log.add("trayLock.requestQuit"); }
    void reset() override { log.add("trayLock.reset"); }
    platform::TerminateReply shouldTerminate() override {
        log.add("trayLock.shouldTerminate");
        return reply;
    }
    void markCleanExit() override { log.add("trayLock.markCleanExit"); }
};

struct FakeRemote : RemoteFeature {
    explicit FakeRemote(CallLog& l) : log(l) {}
    CallLog& log;
    void start(TrayKeyProvider) override { log.add("remote.start"); }
};

struct FakePermissions : PermissionsFeature {
    explicit FakePermissions(CallLog& l) : log(l) {}
    CallLog& log;
    bool granted = true;
    bool allGranted() const override { return granted; }
    void present(const std::optional<std::string>& reason) override { log.add("permissions.present"); }
};

struct FakeShots : ShotsFeature {
    explicit FakeShots(CallLog& l) : log(l) {}
    CallLog& log;
    bool on = false, permitted = true;
    bool isOn() const override { return on; }
    bool hasPermission() const override { return permitted; }
    void requestPermission() override { log.add("shots.requestPermission"); }
};

struct FakeVpn : VpnFeature {
    explicit FakeVpn(CallLog& l) : log(l) {}
    CallLog& log;
    View current;
    std::string reply;  // what connect, disconnect and snooze answer
    bool snoozesForWifi = false;
    View view() const override { return current; }
    std::string connect() override {
        log.add("vpn.connect");
        return reply;
    }
    std::string disconnect() override {
        log.add("vpn.disconnect");
        return reply;
    }
    std::string snooze(int minutes) override {
        log.add("vpn.snooze " + std::to_string(minutes));
        return reply;
    }
    bool snoozeForPublicWifi() override {
        log.add("vpn.snoozeForPublicWifi");
        return snoozesForWifi;
    }
};

struct FakeDnsProxy : DnsProxyFeature {
    bool built = false, stale = false, active = false;
    bool present() const override { return built; }
    bool installed() const override { return active; }
    bool installedButStale() const override { return stale; }
    bool isActive() const override { return active; }
};

struct FakeProfile : WebfilterProfileFeature {
    explicit FakeProfile(CallLog& l) : log(l) {}
    CallLog& log;
    bool built = false, trusted = true;
    bool present() const override { return built; }
    bool caTrusted() const override { return trusted; }
    void downloadAndInstall(std::function<void()> onDone) override {
        log.add("profile.downloadAndInstall");
        platform::dispatch().main().async(std::move(onDone));
    }
    void trustCaOnly(std::function<void()> onDone) override {
        log.add("profile.trustCaOnly");
        platform::dispatch().main().async(std::move(onDone));
    }
};

struct FakeSecurityCentre : SecurityCentreFeature {
    explicit FakeSecurityCentre(CallLog& l) : log(l) {}
    CallLog& log;
    bool built = false;
    int windows = 0;  // created on first open
    OverflowMenuProvider overflow;
    bool present() const override { return built; }
    void open(const std::string& userName, const std::string& hostName, OverflowMenuProvider o) override {
        if (windows == 0) {
            ++windows;
            overflow = std::move(o);
        }
        log.add("securityCentre.open " + userName + "@" + hostName);
    }
};

struct FakeFixes : FixFeature {
    explicit FakeFixes(CallLog& l) : log(l) {}
    CallLog& log;
    bool built = false;
    std::set<std::string> lacks;  // actions this engine has no row for
    bool present() const override { return built; }
    bool has(const std::string& action) const override { return built && !lacks.count(action); }
    void run(const std::string& action) override { log.add("fix " + action); }
};

struct FakeSelfHelp : SelfHelpWindowsFeature {
    explicit FakeSelfHelp(CallLog& l) : log(l) {}
    CallLog& log;
    bool built = false;
    bool has(Tool) const override { return built; }
    void show(Tool tool, const std::string&) override {
        static const char* const names[] = {"NetworkOptimise", "AppCatalog", "HealthSnapshot", "AppUpdates",
                                            "StartupItems",    "FreeSpace",  "Reachability",   "CrashReports"};
        log.add(std::string("selfHelp.show ") + names[int(tool)]);
    }
};

struct FakeBattery : BatterySaverFeature {
    bool laptop = false, on = false;
    bool isLaptop() const override { return laptop; }
    bool isOn() const override { return on; }
};

struct FakeScreenTime : ScreenTimeFeature {
    explicit FakeScreenTime(CallLog& l) : log(l) {}
    CallLog& log;
    std::function<bool()> filteringActive;
    std::function<void()> onChanged;
    NotifyCallback onNotify;
    std::function<void(const View&)> onTimesUp;
    void setFilteringActive(std::function<bool()> f) override { filteringActive = std::move(f); }
    void setOnChanged(std::function<void()> f) override { onChanged = std::move(f); }
    void setOnNotify(NotifyCallback f) override { onNotify = std::move(f); }
    void setOnTimesUp(std::function<void(const View&)> f) override { onTimesUp = std::move(f); }
    void start(TrayKeyProvider) override { log.add("screenTime.start"); }
    void stop() override { log.add("screenTime.stop"); }
    View current;
    std::string line;  // the component's status line; empty: the base's
    bool askOk = true;
    std::string askMessage = "Asked for 30 more minutes — you will be told when they answer.";
    View view() const override { return current; }
    std::string menuLine(const View& v) const override { return line.empty() ? ScreenTimeFeature::menuLine(v) : line; }
    void askForMore(int minutes, const std::string& reason, AskCallback done) override {
        log.add("screenTime.askForMore " + std::to_string(minutes) + " " + reason);
        platform::dispatch().main().async([this, done] { done(askOk, askMessage); });
    }
};

struct FakeConsent : ConsentFeature {
    explicit FakeConsent(CallLog& l) : log(l) {}
    CallLog& log;
    std::function<void()> onChanged;
    void setOnChanged(std::function<void()> f) override { onChanged = std::move(f); }
    void start(TrayKeyProvider) override { log.add("consent.start"); }
    void stop() override { log.add("consent.stop"); }
    bool due = false;
    bool required() const override { return due; }
    void reviewNow() override { log.add("consent.reviewNow"); }
};

struct FakeConversations : ConversationsFeature {
    explicit FakeConversations(CallLog& l) : log(l) {}
    CallLog& log;
    bool visible = false;
    bool assistant = false, chat = false;
    std::function<void()> onSecurityCentre;
    OverflowMenuProvider overflow;
    bool chatWindowVisible() const override { return visible; }
    bool hasAssistant() const override { return assistant; }
    bool hasChat() const override { return chat; }
    void openAssistant(const std::string& key, const std::string& name, const std::string& user,
                       std::function<void()> onSc, OverflowMenuProvider o) override {
        log.add("conversations.openAssistant " + key + " " + name + " " + user);
        onSecurityCentre = std::move(onSc);
        overflow = std::move(o);
    }
    void openChat(const std::string& key) override { log.add("conversations.openChat " + key); }
    void closeAll() override { log.add("conversations.closeAll"); }
};

struct FakeWebfilter : WebfilterFeature {
    explicit FakeWebfilter(CallLog& l) : log(l) {}
    CallLog& log;
    std::atomic<bool> paused{false}, released{false};
    std::atomic<bool> stored{true};  // what release() and cancelRelease() say
    bool built = false;
    std::string pauseLeft, releaseLeft;
    bool present() const override { return built; }
    bool isPaused() const override { return paused; }
    bool isReleased() const override { return released; }
    std::string pauseRemainingLabel() const override { return pauseLeft; }
    std::string releaseRemainingLabel() const override { return releaseLeft; }
    std::vector<Preset> presets() const override {
        return {{"For 15 minutes…", 900}, {"For 1 hour…", 3600}, {"For 4 hours…", 14400}, {"Until the next check-in…", 0}};
    }
    void pause(int64_t seconds, std::function<void()> menuRefresh) override {
        log.add("webfilter.pause " + std::to_string(seconds));
        platform::dispatch().main().async(std::move(menuRefresh));
    }
    void resume(std::function<void()> menuRefresh) override {
        log.add("webfilter.resume");
        platform::dispatch().main().async(std::move(menuRefresh));
    }
    bool release(int minutes) override {
        log.add("webfilter.release " + std::to_string(minutes));
        return stored;
    }
    bool cancelRelease() override {
        log.add("webfilter.cancelRelease");
        return stored;
    }
};

class TrayTest : public ::testing::Test {
public:  // case tables reach the fixture through lambdas
    PlatformSandbox sb;
    VirtualTime vt;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    qvtest::FakeProviderServer server;
    CallLog log;
    std::shared_ptr<CountingTransport> transport;
    std::shared_ptr<platform::HttpTransport> previousTransport;

    std::shared_ptr<FakeRmm> rmm = std::make_shared<FakeRmm>(log);
    std::shared_ptr<FakeTrayLock> trayLock = std::make_shared<FakeTrayLock>(log);
    std::shared_ptr<FakeScreenTime> screenTime = std::make_shared<FakeScreenTime>(log);
    std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>(log);
    std::shared_ptr<FakeConversations> conversations = std::make_shared<FakeConversations>(log);
    std::shared_ptr<FakeWebfilter> webfilter = std::make_shared<FakeWebfilter>(log);
    std::shared_ptr<FakeVpn> vpn = std::make_shared<FakeVpn>(log);
    std::shared_ptr<FakeDnsProxy> dnsProxy = std::make_shared<FakeDnsProxy>();
    std::shared_ptr<FakeProfile> profile = std::make_shared<FakeProfile>(log);
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>(log);
    std::shared_ptr<FakeShots> shots = std::make_shared<FakeShots>(log);
    std::shared_ptr<FakeSecurityCentre> securityCentre = std::make_shared<FakeSecurityCentre>(log);
    std::shared_ptr<FakeFixes> fixes = std::make_shared<FakeFixes>(log);
    std::shared_ptr<FakeSelfHelp> selfHelp = std::make_shared<FakeSelfHelp>(log);
    std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
    std::shared_ptr<AppController> app;
    std::shared_ptr<FixedVolume> volume = std::make_shared<FixedVolume>();
    std::shared_ptr<MacFacts::System> previousSystem;

    void SetUp() override {
        previousSystem = MacFacts::setSystem(volume);
        Brand::resetForTests();
        previousTransport = platform::setHttpTransport(nullptr);
        auto real = previousTransport ? previousTransport : platform::makeCurlTransport();
        transport = std::make_shared<CountingTransport>(real, log);
        platform::setHttpTransport(transport);
        Config::setServer(server.baseUrl());
        ui->setActivationPolicy(platform::ActivationPolicy::Accessory);
        server.reply("POST", "/qvpsa/tray/ack", qvtest::FakeReply::json({{"ok", true}}));
        server.reply("POST", "/qvpsa/tray/signout", qvtest::FakeReply::json({{"ok", true}}));
        server.reply("POST", "/qvrmm/agent/message-ack", qvtest::FakeReply::json({{"ok", true}}));
    }
    void TearDown() override {
        app.reset();
        settle();
        platform::setHttpTransport(previousTransport);
        Brand::resetForTests();
        MacFacts::setSystem(previousSystem);
    }

    // A table's next case: the controller gone, fresh twins, no requests or calls recorded.
    void nextCase() {
        TearDown();
        rmm = std::make_shared<FakeRmm>(log);
        trayLock = std::make_shared<FakeTrayLock>(log);
        screenTime = std::make_shared<FakeScreenTime>(log);
        consent = std::make_shared<FakeConsent>(log);
        conversations = std::make_shared<FakeConversations>(log);
        webfilter = std::make_shared<FakeWebfilter>(log);
        vpn = std::make_shared<FakeVpn>(log);
        dnsProxy = std::make_shared<FakeDnsProxy>();
        profile = std::make_shared<FakeProfile>(log);
        permissions = std::make_shared<FakePermissions>(log);
        shots = std::make_shared<FakeShots>(log);
        securityCentre = std::make_shared<FakeSecurityCentre>(log);
        fixes = std::make_shared<FakeFixes>(log);
        selfHelp = std::make_shared<FakeSelfHelp>(log);
        battery = std::make_shared<FakeBattery>();
        server.clearRequests();
        log.clear();
        SetUp();
    }

    TrayFeatures features() {
        TrayFeatures f;
        f.rmm = rmm;
        f.trayLock = trayLock;
        f.remote = std::make_shared<FakeRemote>(log);
        f.screenTime = screenTime;
        f.consent = consent;
        f.conversations = conversations;
        f.webfilter = webfilter;
        f.vpn = vpn;
        f.dnsProxy = dnsProxy;
        f.webfilterProfile = profile;
        f.permissions = permissions;
        f.shots = shots;
        f.securityCentre = securityCentre;
        f.fixes = fixes;
        f.selfHelp = selfHelp;
        f.batterySaver = battery;
        return f;
    }

    // Runs the main queue until no exchange is in flight and nothing is due now.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            vt.runUntil([&] { return transport->inflight.load() == 0; }, 10);
            vt.runUntilIdle();
            if (transport->inflight.load() == 0) return;
        }
    }
    // Step so that replies arrive at the virtual moment their request went out; hours go
    // faster in larger steps where nothing finer than `step` matters.
    void advance(double seconds, double step = 1.0) {
        double end = vt.now() + seconds;
        while (vt.now() < end) {
            vt.advance(std::min(step, end - vt.now()));
            settle();
        }
    }

    void launch(std::optional<std::string> key = std::nullopt) {
        if (key) Keychain::setKey(*key);
        app = std::make_shared<AppController>(features());
        app->applicationDidFinishLaunching();
        settle();
    }

    std::vector<std::string> httpCalls() {
        std::vector<std::string> out;
        for (const auto& c : log.all())
            if (c.rfind("http ", 0) == 0) out.push_back(c.substr(5));
        return out;
    }
    std::vector<std::string> featureCalls() {
        std::vector<std::string> out;
        for (const auto& c : log.all())
            if (c.rfind("http ", 0) != 0) out.push_back(c);
        return out;
    }
    size_t count(const std::string& path) { return server.requestsTo(path).size(); }

    void statusReply(const nlohmann::json& body, int status = 200) {
        server.reply("POST", "/qvpsa/tray/status", qvtest::FakeReply::json(body, status));
    }
    // One poll turn: the next tick's request and its reply.
    void pollOnce() { advance(app->pollEvery); }

    // Popup ids of the notifications posted so far, in order.
    std::vector<std::string> postedPids() {
        std::vector<std::string> out;
        for (const auto& n : ui->posted()) out.push_back(n.userInfo.value("pid", ""));
        return out;
    }
    std::optional<platform::UserNotification> lastPosted(const std::string& pid) {
        std::optional<platform::UserNotification> found;
        for (const auto& n : ui->posted())
            if (n.userInfo.value("pid", "") == pid) found = n;
        return found;
    }
};

} // namespace traytest
