#include "platform/UdpListener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

bool numericAddress(const std::string& host, int port, sockaddr_storage& out, socklen_t& len) {
    if (port < 0 || port > 65535) return false;
    std::memset(&out, 0, sizeof out);
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

UdpListener::~UdpListener() { stop(); }

bool UdpListener::bind(const std::string& host, int port, std::string& error) {
    sockaddr_storage addr;
    socklen_t len = 0;
    if (!numericAddress(host, port, addr, len)) {
        error = "not a numeric address: " + host;
        return false;
    }
    int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Reuse only for a port asked for by number: with it, the system may pick for port 0 a port
    // that another reusing socket holds, and datagrams would go to either.
    int one = 1;
    if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for bursts while the workers are busy, and for a flood while it is drained; root may go
    // past the system's cap.
    int buf = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

struct UdpListener::Shared {
    Handler onDatagram;
    FailHandler onFail;
    Filter accept;
    int maxThreads = 1;
    std::timed_mutex receiving;  // held by the one thread that waits for the next datagram
    std::mutex m;
    std::condition_variable gone;
    int threads = 0;              // under m
    std::atomic<int> spare{0};    // threads waiting for their turn to receive
    std::atomic<bool> failed{false};
    // The batch of the last receive; used only by the thread that holds `receiving`.
    static constexpr size_t kBatch = 16;
    std::vector<std::string> bufs;
    mmsghdr msgs[kBatch]{};
    iovec iov[kBatch]{};
    UdpPeer peers[kBatch]{};
    size_t have = 0, next = 0;
};

void UdpListener::start(Handler onDatagram, FailHandler onFail, int threads, Filter accept, size_t maxDatagram) {
    if (fd_ < 0 || shared_) return;
    shared_ = std::make_shared<Shared>();
    shared_->onDatagram = std::move(onDatagram);
    shared_->onFail = std::move(onFail);
    shared_->accept = std::move(accept);
    shared_->bufs.assign(Shared::kBatch, std::string(std::clamp<size_t>(maxDatagram, 1, 65536), '\0'));
    shared_->maxThreads = std::max(1, threads);
    spawn(shared_);
}

void UdpListener::spawn(std::shared_ptr<Shared> shared) {
    {
        std::lock_guard g(shared->m);
        if (shared->threads >= shared->maxThreads) return;
        ++shared->threads;
    }
    try {
        std::thread([this, shared] { serve(shared); }).detach();
    } catch (...) {
        std::lock_guard g(shared->m);
        --shared->threads;
        shared->gone.notify_all();
    }
}

int UdpListener::threads() const {
    if (!shared_) return 0;
    std::lock_guard g(shared_->m);
    return shared_->threads;
}

void UdpListener::serve(std::shared_ptr<Shared> sh) {
    auto leave = [&] {
        std::lock_guard g(sh->m);
        --sh->threads;
        sh->gone.notify_all();
    };
    for (;;) {
        // With enough threads waiting for a turn already, leave now rather than after the idle
        // spell, so that the end of a burst takes the burst's threads, their stacks and their
        // allocator caches with it. Checked and counted in one step: threads back at once must
        // not all see room.
        int waiting = sh->spare.load();
        while (waiting < kSpareThreads && !sh->spare.compare_exchange_weak(waiting, waiting + 1)) {
        }
        if (waiting >= kSpareThreads) {
            if (hooks_.leaves) hooks_.leaves();
            break;
        }
        if (hooks_.stays) hooks_.stays();
        bool turn = sh->receiving.try_lock_for(hooks_.idleSpell);
        if (!turn && hooks_.timedOut) hooks_.timedOut();
        sh->spare.fetch_sub(1);
        // The receiving thread may have seen this one still counted and handed its turn on
        // without a successor: one more try, now that it no longer counts, takes that turn.
        if (!turn) turn = sh->receiving.try_lock();
        if (!turn) {
            std::lock_guard g(sh->m);
            if (sh->threads > 1 || stopping_ || sh->failed) {
                --sh->threads;
                sh->gone.notify_all();
                return;
            }
            continue;
        }
        std::unique_lock<std::timed_mutex> receiving(sh->receiving, std::adopt_lock);
        bool handed = false;
        while (!handed) {
            if (stopping_ || sh->failed) goto out;
            if (sh->next >= sh->have) {
                // Several datagrams per system call: a flood is drained faster than it can be sent.
                sh->next = sh->have = 0;
                for (size_t i = 0; i < Shared::kBatch; ++i) {
                    sh->peers[i].len = sizeof sh->peers[i].addr;
                    sh->iov[i] = {sh->bufs[i].data(), sh->bufs[i].size()};
                    sh->msgs[i] = {};
                    sh->msgs[i].msg_hdr.msg_name = &sh->peers[i].addr;
                    sh->msgs[i].msg_hdr.msg_namelen = sh->peers[i].len;
                    sh->msgs[i].msg_hdr.msg_iov = &sh->iov[i];
                    sh->msgs[i].msg_hdr.msg_iovlen = 1;
                }
                int got = ::recvmmsg(fd_, sh->msgs, Shared::kBatch, MSG_DONTWAIT, nullptr);
                if (got < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
                        int n = ::poll(fds, 2, -1);
                        if (stopping_) goto out;
                        if (n < 0) {
                            if (errno == EINTR) continue;
                            sh->failed = true;
                            if (sh->onFail) sh->onFail(std::strerror(errno));
                            goto out;
                        }
                        if (fds[1].revents) goto out;
                        continue;
                    }
                    // One client's trouble (an ICMP error queued on the socket) is not the listener's.
                    if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
                        continue;
                    sh->failed = true;
                    if (sh->onFail) sh->onFail(std::strerror(errno));
                    goto out;
                }
                sh->have = static_cast<size_t>(got);
                continue;
            }
            const size_t i = sh->next++;
            const mmsghdr& m = sh->msgs[i];
            if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;  // bigger than the listener takes
            const std::string_view bytes(sh->bufs[i].data(), m.msg_len);
            // Datagrams the owner does not want never leave the receiving thread: a flood of them
            // costs a fraction of a receive each and nothing else.
            if (sh->accept && !sh->accept(bytes)) continue;
            UdpPeer peer = sh->peers[i];
            peer.len = m.msg_hdr.msg_namelen;
            // Someone must be ready to receive while this thread runs the handler; the datagrams
            // of this batch not looked at yet wait for whoever receives next. Counted after the
            // turn is free: a waiting thread that stops counting later finds it free on its last try.
            std::string datagram(bytes);
            if (hooks_.beforeGivingUpTurn) hooks_.beforeGivingUpTurn();
            receiving.unlock();
            handed = true;
            if (sh->maxThreads > 1 && sh->spare.load() == 0) spawn(sh);
            sh->onDatagram(std::move(datagram), peer);
        }
    }
out:
    leave();
}

bool UdpListener::send(const UdpPeer& peer, const std::string& datagram) const {
    if (fd_ < 0) return false;
    return ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) ==
           static_cast<ssize_t>(datagram.size());
}

void UdpListener::stop() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        char c = 0;
        [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
    }
    if (shared_) {
        std::unique_lock lk(shared_->m);
        shared_->gone.wait(lk, [&] { return shared_->threads == 0; });
    }
    if (fd_ >= 0) ::close(fd_);
    for (int& w : wake_)
        if (w >= 0) ::close(w), w = -1;
    fd_ = -1;
}

std::optional<std::string> udpExchange(const std::string& host, int port, const std::string& query,
                                       double timeout) {
    sockaddr_storage addr;
    socklen_t len = 0;
    if (port <= 0 || !numericAddress(host, port, addr, len)) return std::nullopt;
    int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::nullopt;
    if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size()))
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        // Size the buffer to the datagram waiting, so an exchange holds no 64 KiB for a small answer.
        char probe;
        ssize_t size = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC);
        if (size < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::nullopt;  // refused or unreachable
        }
        std::string buf(static_cast<size_t>(size), '\0');
        ssize_t got = ::recv(fd, buf.data(), buf.size() ? buf.size() : 1, 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return std::nullopt;
        }
        buf.resize(static_cast<size_t>(got));
        return buf;
    }
}

} // namespace platform
