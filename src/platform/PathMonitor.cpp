#include "platform/PathMonitor.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex& factoryLock() {
    static std::mutex m;
    return m;
}
PathMonitorFactory& factory() {
    static PathMonitorFactory* f = new PathMonitorFactory();
    return *f;
}

// Route-socket listener: every batch of link, address or route messages is one update.
class NetlinkPathMonitor : public PathMonitor {
public:
    ~NetlinkPathMonitor() override {
        cancel();
        if (thread_.joinable()) thread_.join();
        if (sock_ >= 0) ::close(sock_);
        if (wake_ >= 0) ::close(wake_);
    }

    void start(std::shared_ptr<Queue> queue, std::function<void()> onUpdate) override {
        std::lock_guard<std::mutex> g(lock_);
        if (started_ || cancelled_) return;
        started_ = true;
        sock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (sock_ >= 0) {
            sockaddr_nl addr{};
            addr.nl_family = AF_NETLINK;
            addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                             RTMGRP_IPV6_ROUTE;
            if (::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(sock_);
                sock_ = -1;
            }
        }
        queue->async(onUpdate);
        if (sock_ < 0 || wake_ < 0) return;
        thread_ = std::thread([this, queue, onUpdate] {
            char buf[8192];
            for (;;) {
                pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;
                if (fds[1].revents || cancelled_) return;
                bool any = false;
                while (::recv(sock_, buf, sizeof buf, MSG_DONTWAIT) > 0) any = true;
                if (any && !cancelled_) queue->async(onUpdate);
            }
        });
    }

    void cancel() override {
        std::lock_guard<std::mutex> g(lock_);
        cancelled_ = true;
        if (wake_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        }
    }

private:
    std::mutex lock_;
    bool started_ = false;
    std::atomic<bool> cancelled_{false};
    int sock_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

} // namespace

std::shared_ptr<PathMonitor> makePathMonitor() {
    PathMonitorFactory f;
    {
        std::lock_guard<std::mutex> g(factoryLock());
        f = factory();
    }
    if (f) return f();
    return std::make_shared<NetlinkPathMonitor>();
}

PathMonitorFactory setPathMonitorFactory(PathMonitorFactory next) {
    std::lock_guard<std::mutex> g(factoryLock());
    std::swap(factory(), next);
    return next;
}

} // namespace platform
