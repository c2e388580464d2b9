#include "platform/NotificationCenter.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(NotificationCenter, DeliversByNameUntilRemoved) {
    auto c = platform::makeNotificationCenter();
    int a = 0, b = 0;
    auto ta = c->observe("A", [&] { ++a; });
    c->observe("B", [&] { ++b; });
    c->post("A");
    c->post("A");
    c->post("C");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 0);
    c->remove(ta);
    c->remove(ta);  // twice is harmless
    c->post("A");
    EXPECT_EQ(a, 2);
}

TEST(NotificationCenter, AHandlerMayRemoveAnotherOrItselfWhilePosting) {
    auto c = platform::makeNotificationCenter();
    int first = 0, second = 0;
    platform::NotificationCenter::Token t1 = 0, t2 = 0;
    t1 = c->observe("N", [&] {
        ++first;
        c->remove(t1);
        c->remove(t2);
        c->observe("N", [] {});  // and may observe
    });
    t2 = c->observe("N", [&] { ++second; });
    c->post("N");
    c->post("N");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST(NotificationCenter, QueuedHandlersRunOnTheirQueueAndNotAfterRemoval) {
    VirtualTime vt;
    auto c = platform::makeNotificationCenter();
    auto q = platform::dispatch().serialQueue("observer");
    int kept = 0, removed = 0;
    c->observe("N", [&] { ++kept; }, q.get());
    auto t = c->observe("N", [&] { ++removed; }, &platform::dispatch().main());
    c->post("N");
    EXPECT_EQ(kept, 0);  // not inline
    c->remove(t);
    vt.runUntilIdle();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(removed, 0);
}

TEST(NotificationCenter, PostingObservingAndRemovingFromManyThreads) {
    auto c = platform::makeNotificationCenter();
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                auto t = c->observe("N", [&] { ++calls; });
                c->post("N");
                c->remove(t);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GE(calls.load(), 800);  // each posts at least to its own observer
}

} // namespace
