// The datagram listener's threads: receiving while handlers block, the filter, and the hand-off
// of the turn to receive between threads, held at the listener's test hooks.
#include "platform/UdpListener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A socket that reuses addresses can join a port taken with reuse: the port the system picks for
// port 0 is taken without, so no other socket shares it (and gets some of its datagrams). A port
// asked for by number keeps its reuse.
TEST(UdpListenerBind, APickedPortIsSharedWithNobody) {
    auto reusing = [](int port, int& fd) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return int{ntohs(a.sin_port)};
    };
    struct Fds {
        int joiner = -1, holder = -1;
        ~Fds() {
            for (int fd : {joiner, holder})
                if (fd >= 0) ::close(fd);
        }
    } fds;
    std::string error;
    platform::UdpListener picked;
    ASSERT_TRUE(picked.bind("127.0.0.1", 0, error)) << error;
    EXPECT_EQ(reusing(picked.port(), fds.joiner), 0) << "another socket joined the picked port";

    const int port = reusing(0, fds.holder);
    ASSERT_GT(port, 0);
    platform::UdpListener numbered;
    EXPECT_TRUE(numbered.bind("127.0.0.1", port, error)) << error;
}

// A handler that blocks does not stop the listener from receiving: another thread takes over.
TEST(UdpListenerThreads, ReceivesWhileAHandlerBlocks) {
    platform::UdpListener listener;
    std::string error;
    ASSERT_TRUE(listener.bind("127.0.0.1", 0, error)) << error;
    std::promise<void> release, entered;
    std::shared_future<void> released = release.get_future().share();
    struct Unblock {  // a failed assertion must not leave the handler waiting
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value(), done = true;
        }
        ~Unblock() { now(); }
    } unblock{release};
    listener.start(
        [&listener, &entered, released](std::string datagram, const platform::UdpPeer& peer) {
            if (datagram == "hold") {
                entered.set_value();
                released.wait();
            }
            listener.send(peer, "re:" + datagram);
        },
        nullptr, 2);
    auto held = std::async(std::launch::async, [&] {
        return platform::udpExchange("127.0.0.1", listener.port(), "hold", 5);
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
    // Answered although the first handler is still blocked.
    auto quick = platform::udpExchange("127.0.0.1", listener.port(), "quick", 2);
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(*quick, "re:quick");
    unblock.now();
    auto late = held.get();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(*late, "re:hold");
    listener.stop();
}

TEST(UdpListenerThreads, FilteredDatagramsNeverReachTheHandler) {
    platform::UdpListener listener;
    std::string error;
    ASSERT_TRUE(listener.bind("127.0.0.1", 0, error)) << error;
    std::atomic<int> handled{0}, filtered{0};
    listener.start(
        [&](std::string datagram, const platform::UdpPeer& peer) {
            ++handled;
            listener.send(peer, "re:" + datagram);
        },
        nullptr, 2,
        [&](std::string_view d) {
            ++filtered;
            return d.rfind("ok", 0) == 0;
        });
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) ::sendto(fd, "junk", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    auto answer = platform::udpExchange("127.0.0.1", listener.port(), "ok-1", 2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "re:ok-1");
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(filtered, 201);
    listener.stop();
}

// A listener whose handlers hold datagrams named "hold..." until let go, and gates for its
// threads; the end lets everything go before it stops the listener.
struct HeldListener {
    platform::UdpListener listener;
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> entered, letGo;
    bool allGo = false;
    bool probed = false;  // the receiving thread saw a "probe" (which goes no further)
    int left = 0;         // threads back from a handler that found no room

    // Armed, a gate holds each thread that reaches it until opened or let through one by one.
    struct Gate {
        bool armed = false, open = false;
        int arrived = 0, let = 0;
    };
    Gate waiting;  // a thread that waits for a turn: where its wait ran out, or where it stays
    Gate givingUp;  // a receiving thread about to give up its turn

    enum Barrier { OnTimeout, WhenStaying };
    HeldListener(int threads, Barrier at) {
        platform::UdpListener::TestHooks hooks;
        // Short enough for a wait to run out within the test; the spare threads of a burst stay.
        if (at == OnTimeout) hooks.idleSpell = std::chrono::milliseconds(50);
        if (at == OnTimeout) {
            hooks.timedOut = [this] { pass(waiting); };
        } else {
            // Only threads back from a handler stop there, and those that leave are counted.
            hooks.stays = [this] {
                if (backFromAHandler()) pass(waiting);
            };
            hooks.leaves = [this] {
                if (!backFromAHandler()) return;
                std::lock_guard l(m);
                ++left;
                cv.notify_all();
            };
        }
        hooks.beforeGivingUpTurn = [this] { pass(givingUp); };
        std::string error;
        bound = listener.bind("127.0.0.1", 0, error);
        EXPECT_TRUE(bound) << error;
        listener.setTestHooks(std::move(hooks));
        listener.start(
            [this](std::string d, const platform::UdpPeer& peer) {
                backFromAHandler() = true;
                if (d.rfind("hold", 0) == 0) {
                    std::unique_lock l(m);
                    entered.insert(d);
                    cv.notify_all();
                    cv.wait(l, [&] { return allGo || letGo.count(d) > 0; });
                }
                listener.send(peer, "re:" + d);
            },
            nullptr, threads,
            [this](std::string_view d) {
                if (d != "probe") return true;
                std::lock_guard l(m);
                probed = true;
                cv.notify_all();
                return false;
            });
    }
    ~HeldListener() {
        {
            std::lock_guard l(m);
            allGo = waiting.open = givingUp.open = true;
            cv.notify_all();
        }
        listener.stop();
    }
    static bool& backFromAHandler() {
        static thread_local bool back = false;
        return back;
    }
    void pass(Gate& g) {
        std::unique_lock l(m);
        if (!g.armed || g.open) return;
        const int ticket = g.arrived++;
        cv.notify_all();
        cv.wait(l, [&] { return g.open || g.let > ticket; });
    }
    void arm(Gate& g) {
        std::lock_guard l(m);
        g.armed = true;
    }
    void letOneThrough(Gate& g) {
        std::lock_guard l(m);
        ++g.let;
        cv.notify_all();
    }
    void open(Gate& g) {
        std::lock_guard l(m);
        g.open = true;
        cv.notify_all();
    }
    template <class Pred> bool waitFor(Pred p) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(5), p);
    }
    bool reached(Gate& g, int arrivals) {
        return waitFor([&] { return g.arrived == arrivals; });
    }
    bool hasEntered(const std::string& d) {
        return waitFor([&] { return entered.count(d) > 0; });
    }
    void release(const std::string& d) {
        std::lock_guard l(m);
        letGo.insert(d);
        cv.notify_all();
    }
    // The thread that receives has taken its turn: it no longer counts as waiting.
    bool probe() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(listener.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        return waitFor([&] { return probed; });
    }
    // Threads leave without a hook of their own on some paths; their count shows it.
    bool threadsBecome(int n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (listener.threads() != n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return listener.threads() == n;
    }
    // Some thread receives while the handlers block; let go, each held query is answered.
    void answersWhileHandlersBlock(std::initializer_list<std::future<std::optional<std::string>>*> held) {
        auto quick = platform::udpExchange("127.0.0.1", listener.port(), "quick", 3);
        EXPECT_TRUE(quick.has_value()) << "nobody received while the handlers blocked";
        EXPECT_EQ(quick.value_or(""), "re:quick");
        {
            std::lock_guard l(m);
            allGo = true;
            cv.notify_all();
        }
        for (auto* f : held) {
            auto answer = f->get();
            EXPECT_TRUE(answer && answer->rfind("re:hold-", 0) == 0);
        }
    }
    std::future<std::optional<std::string>> ask(const std::string& d) {
        const int port = listener.port();
        return std::async(std::launch::async, [port, d] { return platform::udpExchange("127.0.0.1", port, d, 5); });
    }
    bool bound = false;
};

// A waiting thread whose wait ran out still counts as waiting until it uncounts itself. A thread
// that receives in that moment starts no successor before its handler blocks; the timed-out
// thread must take the turn then, or nobody receives until some handler returns.
TEST(UdpListenerThreads, AWaitRunningOutAsATurnIsHandedOnLeavesAReceiver) {
    std::future<std::optional<std::string>> first, second, third;
    HeldListener h(8, HeldListener::OnTimeout);
    ASSERT_TRUE(h.bound);
    first = h.ask("hold-1");
    ASSERT_TRUE(h.hasEntered("hold-1"));
    second = h.ask("hold-2");  // its thread started a receiver that now waits
    ASSERT_TRUE(h.hasEntered("hold-2"));
    h.arm(h.waiting);
    // Back from its handler, the first thread waits for the turn the receiver holds, runs out of
    // time and stops at the barrier, still counted.
    h.release("hold-1");
    ASSERT_TRUE(h.reached(h.waiting, 1));
    third = h.ask("hold-3");  // the receiver sees a waiting thread and starts none
    ASSERT_TRUE(h.hasEntered("hold-3"));
    h.open(h.waiting);
    h.answersWhileHandlersBlock({&first, &second, &third});
}

// The thread that received a datagram starts a successor only once it has given up its turn: a
// count of waiting threads read while it still holds the turn may be stale by then. Held with the
// turn, it has started nobody; and when a waiting thread gives up in that moment (its last try
// finds the turn still taken), the count read after the turn is free shows it, and a successor
// receives while every handler blocks.
TEST(UdpListenerThreads, ASuccessorIsStartedOnlyOnceTheTurnIsGivenUp) {
    std::future<std::optional<std::string>> first, second, third;
    HeldListener h(8, HeldListener::OnTimeout);
    ASSERT_TRUE(h.bound);
    h.arm(h.givingUp);
    first = h.ask("hold-1");
    ASSERT_TRUE(h.reached(h.givingUp, 1));
    EXPECT_EQ(h.listener.threads(), 1) << "a successor started before the turn was given up";
    h.letOneThrough(h.givingUp);
    ASSERT_TRUE(h.hasEntered("hold-1"));
    EXPECT_EQ(h.listener.threads(), 2);
    second = h.ask("hold-2");
    ASSERT_TRUE(h.reached(h.givingUp, 2));
    EXPECT_EQ(h.listener.threads(), 2) << "a successor started before the turn was given up";
    h.letOneThrough(h.givingUp);
    ASSERT_TRUE(h.hasEntered("hold-2"));
    // Back from its handler, the first thread waits for the turn the receiver holds, runs out of
    // time and stops, still counted.
    h.arm(h.waiting);
    h.release("hold-1");
    ASSERT_TRUE(h.reached(h.waiting, 1));
    // The receiver takes the next datagram and stops while it holds the turn; the waiting thread
    // makes its last try then, finds the turn taken and leaves.
    third = h.ask("hold-3");
    ASSERT_TRUE(h.reached(h.givingUp, 3));
    h.open(h.waiting);
    ASSERT_TRUE(h.threadsBecome(2));
    h.open(h.givingUp);
    ASSERT_TRUE(h.hasEntered("hold-3"));
    h.answersWhileHandlersBlock({&first, &second, &third});
}

// A burst's threads leave as soon as their handlers return, not after the idle spell: a few stay
// to take turns receiving, and the listener still answers. Threads back at once must not all find
// room among the waiting threads: each that finds room stops at the barrier, so all of them have
// chosen before any goes on.
TEST(UdpListenerThreads, ABurstsThreadsLeaveWhenItEnds) {
    constexpr int kHeld = 16, kMaxThreads = 24;
    HeldListener h(kMaxThreads, HeldListener::WhenStaying);
    ASSERT_TRUE(h.bound);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeFd{fd};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(h.listener.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kHeld; ++i) {
        const std::string d = "hold-" + std::to_string(i);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ASSERT_TRUE(h.waitFor([&] { return h.entered.size() == size_t{kHeld}; }));
    EXPECT_GT(h.listener.threads(), kHeld);
    EXPECT_LE(h.listener.threads(), kMaxThreads);
    {
        std::lock_guard l(h.m);
        h.waiting.armed = h.allGo = true;
        h.cv.notify_all();
    }
    // Each thread back from its handler has either left or stopped at the barrier, still counted
    // as waiting: only as many as there was room for stay.
    ASSERT_TRUE(h.waitFor([&] { return h.waiting.arrived + h.left == kHeld; }));
    EXPECT_LE(h.waiting.arrived, platform::UdpListener::kSpareThreads);
    h.open(h.waiting);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    for (int i = 0; i < kHeld; ++i) ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << "answer " << i;
    // Well inside the idle spell (10 s) after which spare threads leave anyway.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (h.listener.threads() > platform::UdpListener::kSpareThreads + 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_LE(h.listener.threads(), platform::UdpListener::kSpareThreads + 1);
    EXPECT_GE(h.listener.threads(), 1);
    auto answer = platform::udpExchange("127.0.0.1", h.listener.port(), "after", 2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "re:after");
    h.listener.stop();
    EXPECT_EQ(h.listener.threads(), 0);
}

// Threads back from their handlers stay to wait for a turn while fewer than kSpareThreads wait:
// with nobody else waiting, exactly that many stay and the others leave.
TEST(UdpListenerThreads, AsManyThreadsStayAsThereAreSpareTurns) {
    constexpr int kSpare = platform::UdpListener::kSpareThreads, kHeld = kSpare + 2;
    std::vector<std::future<std::optional<std::string>>> answers;
    HeldListener h(16, HeldListener::WhenStaying);
    ASSERT_TRUE(h.bound);
    // One at a time: each thread that takes one starts exactly one successor.
    for (int i = 0; i < kHeld; ++i) {
        answers.push_back(h.ask("hold-" + std::to_string(i)));
        ASSERT_TRUE(h.hasEntered("hold-" + std::to_string(i)));
    }
    EXPECT_EQ(h.listener.threads(), kHeld + 1);
    ASSERT_TRUE(h.probe());
    {
        std::lock_guard l(h.m);
        h.waiting.armed = h.allGo = true;
        h.cv.notify_all();
    }
    ASSERT_TRUE(h.waitFor([&] { return h.waiting.arrived + h.left == kHeld; }));
    EXPECT_EQ(h.waiting.arrived, kSpare);
    EXPECT_EQ(h.left, kHeld - kSpare);
    h.open(h.waiting);
    for (auto& a : answers) {
        auto answer = a.get();
        EXPECT_TRUE(answer && answer->rfind("re:hold-", 0) == 0);
    }
}

} // namespace
