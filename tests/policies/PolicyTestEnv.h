#pragma once
// The device policies under test: a sandboxed platform, virtual time, the UI driver and the
// fake provider server on loopback, reached through the real Api and transport.
#include "main/Config.h"
#include "main/Keychain.h"
#include "platform/HttpTransport.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace policytest {

// The real transport, counting the asynchronous exchanges in flight.
class CountingTransport : public platform::HttpTransport {
public:
    explicit CountingTransport(std::shared_ptr<platform::HttpTransport> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest& rq,
                                              std::function<void(platform::HttpResponse)> done) override {
        ++inflight;
        return inner_->start(rq, [this, done](platform::HttpResponse r) {
            done(std::move(r));
            platform::dispatch().main().async([this] { --inflight; });
        });
    }
    std::atomic<int> inflight{0};

private:
    std::shared_ptr<platform::HttpTransport> inner_;
};

class PolicyTest : public ::testing::Test {
protected:
    PlatformSandbox sb;
    VirtualTime vt;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    qvtest::FakeProviderServer server;
    std::shared_ptr<CountingTransport> transport;
    std::shared_ptr<platform::HttpTransport> previousTransport;

    void SetUp() override {
        previousTransport = platform::setHttpTransport(nullptr);
        auto real = previousTransport ? previousTransport : platform::makeCurlTransport();
        transport = std::make_shared<CountingTransport>(real);
        platform::setHttpTransport(transport);
        Config::setServer(server.baseUrl());
        ui->setActivationPolicy(platform::ActivationPolicy::Accessory);
    }
    void TearDown() override {
        settle();
        platform::setHttpTransport(previousTransport);
    }

    // Runs the queues until no exchange is in flight and nothing is due now.
    void settle() {
        for (int i = 0; i < 50; ++i) {
            vt.runUntil([&] { return transport->inflight.load() == 0; }, 10);
            vt.runUntilIdle();
            if (transport->inflight.load() == 0) return;
        }
    }
    void advance(double seconds) {
        double end = vt.now() + seconds;
        while (vt.now() < end) {
            vt.advance(std::min(1.0, end - vt.now()));
            settle();
        }
    }
    size_t count(const std::string& path) { return server.requestsTo(path).size(); }
    std::vector<nlohmann::json> bodies(const std::string& path) {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requestsTo(path)) out.push_back(r.json());
        return out;
    }
    void replyJson(const std::string& path, const nlohmann::json& body, int status = 200) {
        server.reply("POST", path, qvtest::FakeReply::json(body, status));
    }
};

inline std::function<std::optional<std::string>()> keyOf(std::string key) {
    return [key] { return key.empty() ? std::nullopt : std::optional<std::string>(key); };
}

} // namespace policytest
