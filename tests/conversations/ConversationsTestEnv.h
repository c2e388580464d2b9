#pragma once
// The conversation windows under test: a sandboxed platform, virtual time, the UI driver,
// fake audio, and the fake provider server reached through the real Api. Replies can be held
// back until the test lets them go, so the states in between can be read.
#include "main/Config.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "support/FakeAudio.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace convtest {

// The assistant's endpoint on the fake server.
inline constexpr const char* assist = "/qvpsa/tray/assist";

using qvtest::FakeReply;
using qvtest::RecordedRequest;
using qvtest::UiDriver;

// A gate for server replies: each held request waits for one release (at most 10 s).
class Gate {
public:
    ~Gate() { releaseAll(); }
    qvtest::FakeHandler hold(std::function<FakeReply(const RecordedRequest&)> reply) {
        return [this, reply](const RecordedRequest& rq) {
            std::unique_lock<std::mutex> lk(m_);
            ++arrived_;
            cv_.notify_all();
            platform::dispatch().main().async([] {});  // wakes a test waiting in runUntil
            cv_.wait_for(lk, std::chrono::seconds(10), [&] { return all_ || permits_ > 0; });
            if (permits_ > 0) --permits_;
            lk.unlock();
            return reply(rq);
        };
    }
    void release(int n = 1) {
        std::lock_guard<std::mutex> g(m_);
        permits_ += n;
        cv_.notify_all();
    }
    void releaseAll() {
        std::lock_guard<std::mutex> g(m_);
        all_ = true;
        cv_.notify_all();
    }
    int arrived() const {
        std::lock_guard<std::mutex> g(m_);
        return arrived_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int permits_ = 0;
    int arrived_ = 0;
    bool all_ = false;
};

// The real transport, counting the exchanges whose completion has been handed on (to the
// main queue, by the Api).
class CountingTransport : public platform::HttpTransport {
public:
    explicit CountingTransport(std::shared_ptr<platform::HttpTransport> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest& rq,
                                              std::function<void(platform::HttpResponse)> done) override {
        return inner_->start(rq, [this, done](platform::HttpResponse r) {
            done(std::move(r));
            ++completed;
            platform::dispatch().main().async([] {});  // wakes a test waiting in runUntil
        });
    }
    std::atomic<int> completed{0};

private:
    std::shared_ptr<platform::HttpTransport> inner_;
};

class ConversationsTest : public ::testing::Test {
protected:
    PlatformSandbox sb;
    VirtualTime vt;
    std::shared_ptr<UiDriver> ui = UiDriver::install();
    qvtest::FakeAudio audio;
    qvtest::FakeProviderServer server;
    std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>(platform::makeCurlTransport());
    std::shared_ptr<platform::HttpTransport> previousTransport = platform::setHttpTransport(transport);

    void SetUp() override { Config::setServer(server.baseUrl()); }
    void TearDown() override {
        server.stop();
        platform::setHttpTransport(previousTransport);
    }
    // Waits until `n` exchanges have completed and their completions have run on the main queue.
    bool waitCompleted(int n) {
        bool ok = waitFor([&] { return transport->completed >= n; });
        vt.runUntilIdle();
        return ok;
    }

    size_t count(const std::string& path) const { return server.requestsTo(path).size(); }
    // Serves the main queue until `done` holds, also when what it waits for changes on
    // another thread without queueing work (requests reaching the server). Five seconds at most.
    bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 500; ++i)
            if (vt.runUntil(done, 0.01)) return true;
        return false;
    }
};

} // namespace convtest
