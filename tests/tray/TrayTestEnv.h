#pragma once
// The tray controller under test: a sandboxed platform, virtual time, the UI driver, the fake
// provider server on loopback (reached through the real Api and transport), and recording
// twins of the device features that share one call log.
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

struct FakeRmm : RmmFeature {
    explicit FakeRmm(CallLog& l) : log(l) {}
    CallLog& log;
    TextCallback onSgn, onCompliance;
    std::function<void()> onChanged;
    UserMessageCallback onUserMessage;
    TrayKeyProvider provider;
    std::string compliance;
    std::atomic<bool> webfilterOn{true};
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
};

struct FakeConsent : ConsentFeature {
    explicit FakeConsent(CallLog& l) : log(l) {}
    CallLog& log;
    std::function<void()> onChanged;
    void setOnChanged(std::function<void()> f) override { onChanged = std::move(f); }
    void start(TrayKeyProvider) override { log.add("consent.start"); }
    void stop() override { log.add("consent.stop"); }
};

struct FakeConversations : ConversationsFeature {
    explicit FakeConversations(CallLog& l) : log(l) {}
    CallLog& log;
    bool visible = false;
    bool chatWindowVisible() const override { return visible; }
    void closeAll() override { log.add("conversations.closeAll"); }
};

struct FakeWebfilter : WebfilterFeature {
    std::atomic<bool> paused{false}, released{false};
    bool isPaused() const override { return paused; }
    bool isReleased() const override { return released; }
};

class TrayTest : public ::testing::Test {
protected:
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
    std::shared_ptr<FakeWebfilter> webfilter = std::make_shared<FakeWebfilter>();
    std::shared_ptr<AppController> app;

    void SetUp() override {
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
