#pragma once
// Small DNS servers on loopback for forwarder tests:
//   TestCa        a throw-away certificate authority with leaf certificates for given names
//   TestDohServer HTTP/1.1 over TLS, one request per connection, answers DNS-over-HTTPS POSTs
//   FakeDnsServer plain UDP DNS that answers every query with one A record
// Everything binds 127.0.0.1 port 0 and reads the port back.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// A DNS answer to `query` (ID and question copied) carrying one A record with `address`.
std::string dnsAnswer(const std::string& query, const std::string& address, uint32_t ttl = 60);
// The first A record of an answer as dotted text, "" when there is none.
std::string dnsAddress(const std::string& answer);

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    const std::string& pem() const { return caPem_; }
    // Writes the CA certificate as PEM into `file`.
    bool writePem(const std::string& file) const;
    // A leaf certificate and key (PEM) for these DNS names and IP addresses.
    struct Leaf {
        std::string certPem, keyPem;
    };
    Leaf issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string caPem_;
};

class TestDohServer {
public:
    enum class Framing { ContentLength, Chunked, Close };
    struct Request {
        std::string raw;  // the request exactly as received: head and body
        std::string body;
    };
    // Answers a DNS query; "" answers with no body.
    using Answer = std::function<std::string(const std::string& query)>;

    TestDohServer(const TestCa::Leaf& leaf, Answer answer);
    ~TestDohServer();
    int port() const { return port_; }
    void setFraming(Framing f) { framing_ = f; }
    void setStatus(int status) { status_ = status; }
    // The body of replies whose status is not 200 (empty unless set).
    void setErrorBody(std::string body) {
        std::lock_guard<std::mutex> l(lock_);
        errorBody_ = std::move(body);
    }
    // How replies go out: whole (the default), or in pieces of `pieceSize` bytes, each its own
    // TLS record, `gapMs` apart. `raw` replaces the reply with exactly these bytes; `holdOpen`
    // keeps the connection open afterwards until the client closes it.
    struct Delivery {
        size_t pieceSize = 0;
        int gapMs = 20;
        std::optional<std::string> raw{};
        bool holdOpen = false;
    };
    void setDelivery(Delivery d) {
        std::lock_guard<std::mutex> l(lock_);
        delivery_ = std::move(d);
    }
    std::vector<Request> requests() const;
    size_t requestCount() const;
    // Handshakes that resumed an earlier session.
    size_t resumedCount() const { return resumed_; }
    void stop();

private:
    void serve(int fd);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Answer answer_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<Framing> framing_{Framing::ContentLength};
    std::atomic<int> status_{200};
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> resumed_{0};
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::string errorBody_;
    Delivery delivery_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

class FakeDnsServer {
public:
    explicit FakeDnsServer(std::string address);  // the A record of every answer
    ~FakeDnsServer();
    int port() const { return port_; }
    void setSilent(bool silent) { silent_ = silent; }
    std::vector<std::string> queries() const;
    size_t queryCount() const;

private:
    std::string address_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> silent_{false};
    mutable std::mutex lock_;
    std::vector<std::string> queries_;
    std::thread thread_;
};

} // namespace qvtest
