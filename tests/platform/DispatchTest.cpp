// The thread-based dispatch. Waits here are short and bounded; nothing asserts on speed.
#include "platform/Dispatch.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Installs a fresh real dispatch for one test.
struct RealDispatchTest : ::testing::Test {
    void SetUp() override {
        d = platform::makeRealDispatch();
        previous = platform::setDispatch(d);
    }
    void TearDown() override { platform::setDispatch(previous); }
    std::shared_ptr<platform::Dispatch> d, previous;
};

TEST_F(RealDispatchTest, SerialQueueRunsInOrderOneAtATime) {
    auto q = d->serialQueue("serial");
    std::vector<int> seen;
    std::atomic<int> active{0};
    std::atomic<bool> overlap{false};
    for (int i = 0; i < 500; ++i) {
        q->async([&, i] {
            if (++active > 1) overlap = true;
            seen.push_back(i);
            --active;
        });
    }
    q->sync([] {});
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_FALSE(overlap);
    EXPECT_EQ(q->label(), "serial");
}

TEST_F(RealDispatchTest, ConcurrentQueueRunsUpToItsWidth) {
    auto q = d->concurrentQueue("wide", 2);
    std::mutex m;
    std::condition_variable cv;
    int active = 0, most = 0, finished = 0;
    bool bothRan = false;
    for (int i = 0; i < 6; ++i) {
        q->async([&] {
            std::unique_lock lk(m);
            most = std::max(most, ++active);
            cv.notify_all();
            // The first pair meets: proves two run at once.
            if (cv.wait_for(lk, 2s, [&] { return active >= 2 || bothRan; })) bothRan = true;
            --active;
            ++finished;
            cv.notify_all();
        });
    }
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return finished == 6; }));
    EXPECT_TRUE(bothRan);
    EXPECT_EQ(most, 2);
}

TEST_F(RealDispatchTest, AfterRunsLaterAndInDueOrder) {
    auto q = d->serialQueue("after");
    std::vector<std::string> order;
    std::promise<void> done;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    q->after(0.06, [&] {
        order.push_back("late");
        done.set_value();
    });
    q->after(0.02, [&] {
        firstAt = std::chrono::steady_clock::now() - start;
        order.push_back("early");
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
    EXPECT_GE(firstAt, 20ms);
}

TEST_F(RealDispatchTest, TimerRepeatsUntilCancelledFromItsOwnTask) {
    auto q = d->serialQueue("timer");
    std::atomic<int> fires{0};
    std::promise<void> third;
    std::shared_ptr<platform::Timer> t;
    std::mutex tm;
    {
        std::lock_guard g(tm);
        t = d->timer(*q, 0.005, 0.005, [&] {
            if (++fires == 3) {
                std::lock_guard g2(tm);
                t->cancel();
                third.set_value();
            }
        });
    }
    ASSERT_EQ(third.get_future().wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(60ms);
    q->sync([] {});
    EXPECT_EQ(fires, 3);
    EXPECT_TRUE(t->cancelled());
    t->cancel();  // idempotent
}

// A repeating timer may run up to a tenth of its interval late: here it waits for the one-shot
// due 0.1 s after it and both run on one wake-up. Neither runs early.
TEST_F(RealDispatchTest, ARepeatingTimerSharesAWakeUpWithWorkDueSoonAfter) {
    auto q = d->serialQueue("coalesced");
    std::mutex m;
    std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> fired;
    std::promise<void> both;
    const auto start = std::chrono::steady_clock::now();
    auto note = [&](const char* what) {
        std::lock_guard g(m);
        fired.emplace_back(what, std::chrono::steady_clock::now() - start);
        if (fired.size() == 2) both.set_value();
    };
    auto timer = d->timer(*q, 0.2, 3.0, [&] { note("timer"); });  // may wait 0.3 s
    q->after(0.3, [&] { note("once"); });
    ASSERT_EQ(both.get_future().wait_for(5s), std::future_status::ready);
    timer->cancel();
    std::lock_guard g(m);
    EXPECT_EQ(fired[0].first, "timer");
    EXPECT_EQ(fired[1].first, "once");
    EXPECT_GE(fired[0].second, 300ms) << "the timer waited for the one-shot";
    EXPECT_GE(fired[1].second, 300ms);
}

TEST_F(RealDispatchTest, DroppedTimerNeverFires) {
    auto q = d->serialQueue("dropped");
    std::atomic<bool> fired{false};
    d->timer(*q, 0.02, 0, [&] { fired = true; });  // result dropped at once
    std::this_thread::sleep_for(80ms);
    q->sync([] {});
    EXPECT_FALSE(fired);
}

TEST_F(RealDispatchTest, MainWorkQueuedBeforeTheLoopRunsInTheLoopOnItsThread) {
    std::vector<int> seen;
    bool mainThreadInMain = false;
    std::atomic<bool> mainThreadInSerial{true};
    auto q = d->serialQueue("bg");
    q->sync([&] { mainThreadInSerial = d->isMainThread(); });
    d->main().async([&] { seen.push_back(1); });
    std::thread other([&] {
        d->main().async([&] {
            seen.push_back(2);
            mainThreadInMain = d->isMainThread();
            d->stopMainLoop();
        });
    });
    other.join();
    EXPECT_TRUE(d->hasMainLoop());
    d->runMainLoop();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_TRUE(mainThreadInMain);
    EXPECT_FALSE(mainThreadInSerial);
}

TEST_F(RealDispatchTest, SyncFromOtherQueuesDoesNotDeadlock) {
    auto a = d->serialQueue("a");
    auto b = d->serialQueue("b");
    std::vector<std::string> steps;
    a->async([&] {
        b->sync([&] { steps.push_back("b"); });
        a->sync([&] { steps.push_back("a-on-a"); });  // on itself: inline, not a hang
        d->main().sync([&] { steps.push_back("main"); });
        d->main().async([&] { d->stopMainLoop(); });
    });
    d->runMainLoop();
    EXPECT_EQ(steps, (std::vector<std::string>{"b", "a-on-a", "main"}));
}

TEST_F(RealDispatchTest, WithoutMainLoopMainWorkIsDropped) {
    d->main().async([] { FAIL() << "queued before, must be dropped"; });
    platform::setNoMainLoop();  // applies to the installed dispatch
    EXPECT_FALSE(d->hasMainLoop());
    std::atomic<bool> ran{false};
    d->main().async([&] { ran = true; });
    d->main().after(0.001, [&] { ran = true; });
    auto keep = d->timer(d->main(), 0.001, 0.001, [&] { ran = true; });
    d->runMainLoop();  // returns at once
    bool synced = false;
    d->main().sync([&] { synced = true; });  // the caller waits for it: runs inline
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(synced);
}

TEST_F(RealDispatchTest, RunMainUntilServesMainQueueAndTimesOut) {
    bool done = false;
    d->global().async([&] { d->main().after(0.01, [&] { done = true; }); });
    EXPECT_TRUE(runMainUntil([&] { return done; }, 5));
    EXPECT_FALSE(runMainUntil([] { return false; }, 0.05));
    // A stop asked for while no loop ran does not cut the next wait short.
    d->stopMainLoop();
    int steps = 0;
    d->main().async([&] { ++steps; });
    d->main().after(0.01, [&] { ++steps; });
    EXPECT_TRUE(runMainUntil([&] { return steps == 2; }, 5));
}

} // namespace
