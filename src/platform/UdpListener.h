#pragma once
// UDP on loopback and beyond: a datagram listener with one or more receive threads, and a one-shot
// request/answer exchange with a time limit.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

// A client's address as the listener saw it; answers go back to it.
struct UdpPeer {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

class UdpListener {
public:
    using Handler = std::function<void(std::string datagram, const UdpPeer& peer)>;
    // Called once on the receive thread when receiving stops for a reason other than stop().
    using FailHandler = std::function<void(const std::string& error)>;
    // Decides on the receiving thread, before anything is copied or handed on, whether a datagram
    // goes to the handler; it must be quick.
    using Filter = std::function<bool(std::string_view datagram)>;

    UdpListener() = default;
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;
    ~UdpListener();

    // Binds host:port with address reuse, or port 0 to a free port the system picks (not shared:
    // no reuse). On failure returns false and sets `error` to the system's description.
    bool bind(const std::string& host, int port, std::string& error);
    // The bound port (after bind).
    int port() const { return port_; }
    // Starts receiving; every datagram (empty ones too) that `accept` lets through (all, without
    // one) goes to the handler. With threads > 1,
    // up to that many threads take turns: the one that received a datagram runs the handler
    // itself while another receives, so a handler may block as long as fewer than `threads`
    // handlers block at once. A thread that finds kSpareThreads threads waiting for a turn
    // already leaves at once; threads beyond the first leave after a spell of idleness.
    // Datagrams longer than `maxDatagram` bytes are dropped.
    void start(Handler onDatagram, FailHandler onFail = nullptr, int threads = 1, Filter accept = nullptr,
               size_t maxDatagram = 65536);
    // Threads serving the listener now.
    int threads() const;
    static constexpr int kSpareThreads = 4;
    // Places where tests hold threads at a barrier, and a shorter idle spell; set before start().
    struct TestHooks {
        std::chrono::milliseconds idleSpell{10000};
        // A thread found room among the threads waiting for a turn, took it, and is about to wait.
        std::function<void()> stays;
        // A thread found no room and leaves.
        std::function<void()> leaves;
        // A thread's wait for a turn ran out; it still counts as waiting.
        std::function<void()> timedOut;
        // A thread took a datagram for its handler and is about to give up its turn to receive:
        // held here, it still holds the turn and has started no successor.
        std::function<void()> beforeGivingUpTurn;
    };
    void setTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }
    // Sends one datagram to the peer; thread-safe; errors are ignored by design.
    bool send(const UdpPeer& peer, const std::string& datagram) const;
    void stop();

private:
    struct Shared;
    void serve(std::shared_ptr<Shared> shared);
    void spawn(std::shared_ptr<Shared> shared);

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<Shared> shared_;
    TestHooks hooks_;
};

// Sends `query` as one datagram to host:port and returns the first datagram that comes back
// within `timeout` seconds; nothing on any failure or time-out. The host is a numeric address.
std::optional<std::string> udpExchange(const std::string& host, int port, const std::string& query,
                                       double timeout);

// A numeric IPv4 or IPv6 address with port as a socket address; false when it does not parse.
bool numericAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& len);

} // namespace platform
