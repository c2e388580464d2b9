#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Fired {
    std::string what;
    double at;  // virtual seconds since the test began
    bool operator==(const Fired&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fired& f) { return os << f.what << "@" << f.at; }

struct VirtualTimeTest : ::testing::Test {
    VirtualTime vt;
    std::vector<Fired> log;
    platform::Task note(const std::string& what) {
        return [this, what] { log.push_back({what, platform::clock().now() - ManualClock::kStartNow}); };
    }
};

TEST_F(VirtualTimeTest, NothingRunsUntilAdvancedThenInDueOrderFifoForTies) {
    auto& d = platform::dispatch();
    auto a = d.serialQueue("a");
    auto b = d.concurrentQueue("b", 4);
    a->after(10, note("a10"));
    b->after(5, note("b5"));
    d.main().after(5, note("main5"));
    a->async(note("a0"));
    d.global().async(note("g0"));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(vt.dispatch().pending(), 5u);

    vt.advance(4);
    EXPECT_EQ(log, (std::vector<Fired>{{"a0", 0}, {"g0", 0}}));
    EXPECT_EQ(vt.now(), ManualClock::kStartNow + 4);

    vt.advance(20);
    EXPECT_EQ(log, (std::vector<Fired>{{"a0", 0}, {"g0", 0}, {"b5", 5}, {"main5", 5}, {"a10", 10}}));
    EXPECT_EQ(vt.now(), ManualClock::kStartNow + 24);
    EXPECT_EQ(vt.uptime(), ManualClock::kStartUptime + 24);
}

TEST_F(VirtualTimeTest, WorkQueuedWhileAdvancingRunsWhenItFallsInsideTheWindow) {
    auto q = platform::dispatch().serialQueue("q");
    q->after(5, [&] {
        note("first")();
        q->after(3, note("inside"));
        q->after(6, note("outside"));
        q->async(note("now"));
    });
    vt.advance(10);
    EXPECT_EQ(log, (std::vector<Fired>{{"first", 5}, {"now", 5}, {"inside", 8}}));
    EXPECT_EQ(vt.dispatch().pending("q"), 1u);
    vt.advance(1);
    EXPECT_EQ(log.back(), (Fired{"outside", 11}));
}

TEST_F(VirtualTimeTest, TimersRepeatUntilCancelledAndDroppingOneCancelsIt) {
    auto& d = platform::dispatch();
    auto q = d.serialQueue("timers");
    auto every = d.timer(*q, 20, 300, note("tick"));
    auto once = d.timer(*q, 50, 0, note("once"));
    d.timer(*q, 1, 1, note("dropped"));  // nobody keeps it
    vt.advance(1000);
    EXPECT_EQ(log, (std::vector<Fired>{{"tick", 20}, {"once", 50}, {"tick", 320}, {"tick", 620}, {"tick", 920}}));
    every->cancel();
    EXPECT_TRUE(every->cancelled());
    EXPECT_EQ(vt.dispatch().pending(), 0u) << "a cancelled timer leaves nothing queued";
    vt.advance(1000);
    EXPECT_EQ(log.size(), 5u);
    EXPECT_EQ(vt.dispatch().pending(), 0u);
}

TEST_F(VirtualTimeTest, RunUntilIdleRunsOnlyWhatIsDueNow) {
    auto q = platform::dispatch().serialQueue("q");
    q->async([&] { q->async(note("chained")); });
    q->after(1, note("later"));
    vt.runUntilIdle();
    EXPECT_EQ(log, (std::vector<Fired>{{"chained", 0}}));
    EXPECT_EQ(vt.now(), ManualClock::kStartNow);
}

TEST_F(VirtualTimeTest, SyncRunsInlineAndMainThreadMeansTheMainQueue) {
    auto& d = platform::dispatch();
    auto q = d.serialQueue("q");
    bool inSerial = true, inMain = false, inSync = true;
    q->sync([&] { inSync = d.isMainThread(); });
    q->async([&] { inSerial = d.isMainThread(); });
    d.main().async([&] { inMain = d.isMainThread(); });
    EXPECT_TRUE(d.isMainThread());
    vt.runUntilIdle();
    EXPECT_FALSE(inSync);
    EXPECT_FALSE(inSerial);
    EXPECT_TRUE(inMain);
}

TEST_F(VirtualTimeTest, WithoutMainLoopMainQueueWorkIsDropped) {
    auto& d = platform::dispatch();
    d.main().after(1, note("before"));
    platform::setNoMainLoop();
    EXPECT_FALSE(d.hasMainLoop());
    d.main().async(note("after"));
    auto t = d.timer(d.main(), 1, 1, note("timer"));
    d.global().async(note("global"));
    vt.advance(10);
    EXPECT_EQ(log, (std::vector<Fired>{{"global", 0}}));
}

TEST_F(VirtualTimeTest, RecordsQueueLabels) {
    auto q = platform::dispatch().serialQueue("com.quorvell.rmm.1700000000");
    EXPECT_TRUE(vt.dispatch().hasQueue("com.quorvell.rmm.1700000000"));
    EXPECT_FALSE(vt.dispatch().hasQueue("com.quorvell.rmm"));
    EXPECT_EQ(vt.dispatch().queueLabels(), (std::vector<std::string>{"com.quorvell.rmm.1700000000"}));
}

TEST_F(VirtualTimeTest, RunUntilWaitsForWorkFromOtherThreads) {
    auto q = platform::dispatch().serialQueue("q");
    bool done = false;
    std::thread other([&] { q->async([&] { done = true; }); });
    EXPECT_TRUE(vt.runUntil([&] { return done; }, 5));
    other.join();
    EXPECT_FALSE(vt.runUntil([] { return false; }, 0.01));
}

TEST(VirtualTimeInstall, RestoresThePreviousDispatchAndClock) {
    auto& before = platform::dispatch();
    auto& beforeClock = platform::clock();
    std::shared_ptr<platform::Queue> survivor;
    {
        VirtualTime vt;
        EXPECT_NE(&platform::dispatch(), &before);
        EXPECT_EQ(platform::clock().now(), ManualClock::kStartNow);
        survivor = platform::dispatch().serialQueue("survivor");
        survivor->after(5, [] {});
    }
    EXPECT_EQ(&platform::dispatch(), &before);
    EXPECT_EQ(&platform::clock(), &beforeClock);
    survivor->async([] { FAIL() << "the virtual dispatch is gone"; });  // inert, no crash
}

} // namespace
