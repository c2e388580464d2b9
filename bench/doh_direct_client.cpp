// Bench client, back to back at a fixed number of queries in flight; prints
// "queries qps p50_ms p99_ms failures".
//   doh_direct_client <ip> <port> <tls-name> <path> <in-flight> <seconds> <ca.pem>
//       DNS-over-HTTPS straight to a DoH server, one fresh TLS connection per query, the same
//       request bytes and the same reading rule as the forwarder.
//   doh_direct_client udp <ip> <port> <in-flight> <seconds>
//       plain DNS over UDP (the forwarder, or a UDP-to-DoH forwarder), paced the same way.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

static std::string query(uint16_t id, int n) {
    std::string name = "q" + std::to_string(n % 1000);
    std::string q;
    q += char(id >> 8), q += char(id & 0xFF);
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    for (const std::string& label : {name, std::string("example"), std::string("com")}) q += char(label.size()), q += label;
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

static bool complete(const std::string& r) {
    size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t cl = r.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) cl = r.find("content-length: ");
    if (cl == std::string::npos || cl > end) return false;
    return r.size() - end - 4 >= std::stoul(r.substr(cl + 16));
}

static int udpMode(int argc, char** argv) {
    if (argc < 6) return 2;
    const std::string ip = argv[2];
    const int port = std::atoi(argv[3]), inflight = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    std::mutex lock;
    std::vector<double> lat;
    std::atomic<int> failures{0}, counter{0};
    const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto worker = [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<double> mine;
        char buf[65536];
        while (Clock::now() < stop) {
            const int n = counter++;
            const uint16_t id = uint16_t(n);
            const std::string q = query(id, n);
            const auto t0 = Clock::now();
            ::send(fd, q.data(), q.size(), 0);
            bool ok = false;
            for (;;) {
                ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got < 0) break;
                if (got >= 2 && uint16_t((uint8_t(buf[0]) << 8) | uint8_t(buf[1])) == id) {
                    ok = true;
                    break;
                }
            }
            if (ok) mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            else ++failures;
        }
        ::close(fd);
        std::lock_guard<std::mutex> g(lock);
        lat.insert(lat.end(), mine.begin(), mine.end());
    };
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < inflight; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))]; };
    std::printf("%zu %.1f %.3f %.3f %d\n", lat.size(), double(lat.size()) / elapsed, pct(0.50), pct(0.99), failures.load());
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "udp") return udpMode(argc, argv);
    if (argc < 8) return 2;
    const std::string ip = argv[1], name = argv[3], path = argv[4];
    const int port = std::atoi(argv[2]), inflight = std::atoi(argv[5]);
    const double seconds = std::atof(argv[6]);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_load_verify_locations(ctx, argv[7], nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    std::mutex lock;
    std::vector<double> lat;
    std::atomic<int> failures{0}, counter{0};
    const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto worker = [&] {
        std::vector<double> mine;
        while (Clock::now() < stop) {
            const int n = counter++;
            const std::string q = query(uint16_t(n), n);
            const std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + name +
                                    "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
                                    "Content-Length: " + std::to_string(q.size()) + "\r\nConnection: close\r\n\r\n" + q;
            const auto t0 = Clock::now();
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval tv{3, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            bool ok = false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                SSL_set_tlsext_host_name(ssl, name.c_str());
                SSL_set1_host(ssl, name.c_str());
                if (SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), int(req.size())) == int(req.size())) {
                    std::string r;
                    char buf[65535];
                    int got;
                    while ((got = SSL_read(ssl, buf, sizeof buf)) > 0) {
                        r.append(buf, size_t(got));
                        if (complete(r)) break;
                    }
                    ok = r.rfind("HTTP/1.1 200", 0) == 0 && complete(r);
                }
                SSL_free(ssl);
            }
            ::close(fd);
            ERR_clear_error();
            if (ok) mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            else ++failures;
        }
        std::lock_guard<std::mutex> g(lock);
        lat.insert(lat.end(), mine.begin(), mine.end());
    };
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < inflight; ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))]; };
    std::printf("%zu %.1f %.3f %.3f %d\n", lat.size(), double(lat.size()) / elapsed, pct(0.50), pct(0.99), failures.load());
    return 0;
}
