#include "support/TestDohServer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {
namespace {

std::string pemOf(X509* cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    (void)issuerKey;
    return c;
}

uint16_t rd16(const std::string& m, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

bool sendAll(SSL* ssl, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string dnsAnswer(const std::string& query, const std::string& address, uint32_t ttl) {
    if (query.size() < 12) return "";
    size_t p = 12;
    while (p < query.size() && query[p] != 0) p += 1 + static_cast<unsigned char>(query[p]);
    p += 5;
    if (p > query.size()) return "";
    std::string a = query.substr(0, p);
    a[2] = static_cast<char>(0x81);
    a[3] = static_cast<char>(0x80);
    a[6] = 0, a[7] = 1;
    a[8] = a[9] = a[10] = a[11] = 0;
    a += std::string("\xC0\x0C\x00\x01\x00\x01", 6);
    a += static_cast<char>(ttl >> 24), a += static_cast<char>(ttl >> 16), a += static_cast<char>(ttl >> 8),
        a += static_cast<char>(ttl);
    a += std::string("\x00\x04", 2);
    in_addr ip{};
    ::inet_pton(AF_INET, address.c_str(), &ip);
    a.append(reinterpret_cast<const char*>(&ip), 4);
    return a;
}

std::string dnsAddress(const std::string& m) {
    if (m.size() < 12) return "";
    size_t p = 12;
    const int qd = rd16(m, 4), an = rd16(m, 6);
    auto skip = [&] {
        while (p < m.size()) {
            unsigned char l = static_cast<unsigned char>(m[p]);
            if (l == 0) return ++p, true;
            if ((l & 0xC0) == 0xC0) return p += 2, true;
            p += 1 + l;
        }
        return false;
    };
    for (int i = 0; i < qd; ++i)
        if (!skip()) return "";
        else p += 4;
    for (int i = 0; i < an; ++i) {
        if (!skip() || p + 10 > m.size()) return "";
        uint16_t type = rd16(m, p), len = rd16(m, p + 8);
        p += 10;
        if (type == 1 && len == 4 && p + 4 <= m.size()) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, m.data() + p, text, sizeof text);
            return text;
        }
        p += len;
    }
    return "";
}

struct TestCa::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    impl_->cert = makeCert(impl_->key, "qv test CA", nullptr, nullptr, 1);
    addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
    X509_sign(impl_->cert, impl_->key, EVP_sha256());
    caPem_ = pemOf(impl_->cert);
}

TestCa::~TestCa() = default;

bool TestCa::writePem(const std::string& file) const {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << caPem_;
    return bool(f);
}

TestCa::Leaf TestCa::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const {
    static std::atomic<long> serial{100};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* c = makeCert(key, dnsNames.empty() ? "leaf" : dnsNames[0], impl_->cert, impl_->key, serial++);
    std::string san;
    for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
    for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) addExt(c, impl_->cert, NID_subject_alt_name, san);
    addExt(c, impl_->cert, NID_basic_constraints, "CA:FALSE");
    addExt(c, impl_->cert, NID_ext_key_usage, "serverAuth");
    X509_sign(c, impl_->key, EVP_sha256());
    Leaf leaf{pemOf(c), pemOf(key)};
    X509_free(c);
    EVP_PKEY_free(key);
    return leaf;
}

struct TestDohServer::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl() { SSL_CTX_free(ctx); }
};

TestDohServer::TestDohServer(const TestCa::Leaf& leaf, Answer answer)
    : impl_(std::make_unique<Impl>()), answer_(std::move(answer)) {
    // A client that has read enough closes while the rest of a reply is still being written.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(leaf.certPem.data(), static_cast<int>(leaf.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(leaf.keyPem.data(), static_cast<int>(leaf.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(impl_->ctx, cert);
    SSL_CTX_use_PrivateKey(impl_->ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            std::lock_guard<std::mutex> l(lock_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

TestDohServer::~TestDohServer() { stop(); }

void TestDohServer::stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> l(lock_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

void TestDohServer::serve(int fd) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;  // pieces of a reply leave as they are written
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        if (SSL_session_reused(ssl)) ++resumed_;
        std::string raw;
        char buf[4096];
        size_t headEnd = std::string::npos, need = 0;
        for (;;) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = raw.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    size_t cl = raw.find("Content-Length: ");
                    need = cl != std::string::npos && cl < headEnd ? std::stoul(raw.substr(cl + 16)) : 0;
                }
            }
            if (headEnd != std::string::npos && raw.size() >= headEnd + 4 + need) break;
        }
        if (headEnd != std::string::npos) {
            Request req{raw, raw.substr(headEnd + 4)};
            {
                std::lock_guard<std::mutex> l(lock_);
                requests_.push_back(req);
            }
            const int status = status_;
            std::string body;
            if (status == 200) {
                body = answer_(req.body);
            } else {
                std::lock_guard<std::mutex> l(lock_);
                body = errorBody_;
            }
            std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Other") +
                               "\r\nContent-Type: application/dns-message\r\nConnection: close\r\n";
            std::string out;
            switch (framing_.load()) {
            case Framing::ContentLength:
                out = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                break;
            case Framing::Close:
                out = head + "\r\n" + body;
                break;
            case Framing::Chunked: {
                out = head + "Transfer-Encoding: chunked\r\n\r\n";
                // Two chunks, so the chunk lines would show inside a body read verbatim.
                size_t half = body.size() / 2;
                auto chunk = [](const std::string& part) {
                    char size[16];
                    std::snprintf(size, sizeof size, "%zx", part.size());
                    return std::string(size) + "\r\n" + part + "\r\n";
                };
                if (half) out += chunk(body.substr(0, half));
                if (body.size() - half) out += chunk(body.substr(half));
                out += "0\r\n\r\n";
                break;
            }
            }
            Delivery delivery;
            {
                std::lock_guard<std::mutex> l(lock_);
                delivery = delivery_;
            }
            if (delivery.raw) out = *delivery.raw;
            if (delivery.pieceSize == 0) {
                sendAll(ssl, out);
            } else {
                for (size_t at = 0; at < out.size(); at += delivery.pieceSize) {
                    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delivery.gapMs));
                    if (!sendAll(ssl, out.substr(at, delivery.pieceSize))) break;
                }
            }
            // Until the client closes (or the five-second receive limit passes).
            if (delivery.holdOpen)
                while (SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    ::close(fd);
}

std::vector<TestDohServer::Request> TestDohServer::requests() const {
    std::lock_guard<std::mutex> l(lock_);
    return requests_;
}

size_t TestDohServer::requestCount() const {
    std::lock_guard<std::mutex> l(lock_);
    return requests_.size();
}

FakeDnsServer::FakeDnsServer(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] {
        char buf[65536];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &plen);
            if (n <= 0) continue;
            std::string q(buf, static_cast<size_t>(n));
            {
                std::lock_guard<std::mutex> l(lock_);
                queries_.push_back(q);
            }
            if (silent_) continue;
            std::string answer = dnsAnswer(q, address_);
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
        }
    });
}

FakeDnsServer::~FakeDnsServer() {
    char c = 0;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> FakeDnsServer::queries() const {
    std::lock_guard<std::mutex> l(lock_);
    return queries_;
}

size_t FakeDnsServer::queryCount() const {
    std::lock_guard<std::mutex> l(lock_);
    return queries_.size();
}

} // namespace qvtest
