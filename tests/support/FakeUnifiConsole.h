#pragma once
// A UniFi console on loopback, over HTTPS with a self-signed certificate, for the console
// reader's tests. It speaks either the UniFi OS form (sign-in at /api/auth/login, the network
// application under /proxy/network, /api/system) or the classic controller's (sign-in at
// /api/login, /status). Sign-in checks the JSON credentials and sets a session cookie; every
// site read without that cookie is refused with 401. Records every request.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace qvtest {

class FakeUnifiConsole {
public:
    enum class Kind { Os, Classic, PlainPage };
    struct Request {
        std::string method, path, body, cookie;
    };

    // `port` 0: any free port on 127.0.0.1.
    FakeUnifiConsole(Kind kind, std::string user, std::string password, int port = 0);
    ~FakeUnifiConsole();
    FakeUnifiConsole(const FakeUnifiConsole&) = delete;
    FakeUnifiConsole& operator=(const FakeUnifiConsole&) = delete;

    int port() const { return port_; }
    std::string base() const;  // "https://127.0.0.1:PORT"
    // Answers every sign-in with this status instead (401, 403, 500 …).
    void forceSignInStatus(int status);
    // The client list holds this many clients (a large site's list runs to megabytes).
    void setClientCount(size_t n) { clients_ = n; }
    std::vector<Request> requests() const;

    static constexpr const char* kCookie = "TOKEN=5f0c1d2e3a4b";

private:
    void record(Request r);
    Kind kind_;
    std::string user_, password_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::optional<int> forced_;
    std::atomic<size_t> clients_{1};
};

} // namespace qvtest
