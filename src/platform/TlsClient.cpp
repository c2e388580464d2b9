#include "platform/TlsClient.h"

#include "platform/UdpListener.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

using Steady = std::chrono::steady_clock;

// The session to offer to the current target. Its key holds the address, port, server name and
// trust it was verified with, so a session is only ever offered where that same check passed.
struct Sessions {
    std::mutex lock;
    std::string key;
    SSL_SESSION* session = nullptr;
    void clearLocked() {
        if (session) SSL_SESSION_free(session);
        session = nullptr;
        key.clear();
    }
};

Sessions& sessions() {
    static auto* s = new Sessions;  // exchanges may still run while the process exits
    return *s;
}

int keyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL hands over each new session (TLS 1.3 sends its tickets after the handshake). A copy is
// kept: OpenSSL marks a connection's own session spent when the connection ends without a
// closing alert, which every exchange here does once it has its answer.
int keepSession(SSL* ssl, SSL_SESSION* session) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, keyIndex()));
    if (!key || !SSL_SESSION_is_resumable(session)) return 0;
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    auto& s = sessions();
    std::lock_guard<std::mutex> g(s.lock);
    s.clearLocked();
    s.key = *key;
    s.session = copy;
    return 0;  // OpenSSL keeps its own reference
}

// A copy of the session kept for `key`, or null; a session of another target is dropped.
SSL_SESSION* sessionFor(const std::string& key) {
    auto& s = sessions();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.session && s.key == key && SSL_SESSION_is_resumable(s.session)) return SSL_SESSION_dup(s.session);
    s.clearLocked();
    return nullptr;
}

void dropSession(const std::string& key) {
    auto& s = sessions();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.key == key) s.clearLocked();
}

// Loading the system's roots costs milliseconds, so each trust configuration is built once per
// process; connections themselves are never reused.
SSL_CTX* contextFor(const std::string& extraCaFile) {
    static std::mutex lock;
    // Kept for the life of the process (exchanges may still run while it exits).
    static auto* contexts = new std::map<std::string, SSL_CTX*>();
    std::lock_guard<std::mutex> g(lock);
    auto it = contexts->find(extraCaFile);
    if (it != contexts->end()) return it->second;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    if (!extraCaFile.empty()) SSL_CTX_load_verify_locations(ctx, extraCaFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Sessions are kept by this file (one target at a time), never by OpenSSL's own store.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keepSession);
    // Up to 64 exchanges run at once; their buffers go back while they wait.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Requests are a few hundred bytes: a small write buffer instead of one sized for 16 KiB
    // records (larger payloads are simply split over several records).
    SSL_CTX_set_max_send_fragment(ctx, 2048);
    // Fetch whole flights of records per read() instead of a header and a body read per record.
    SSL_CTX_set_read_ahead(ctx, 1);
    contexts->emplace(extraCaFile, ctx);
    return ctx;
}

int msLeft(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is ready for what OpenSSL asked; false at the deadline.
bool waitFor(int fd, short events, Steady::time_point deadline) {
    for (;;) {
        int ms = msLeft(deadline);
        if (ms <= 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

bool isIpLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

} // namespace

std::optional<std::string> tlsExchange(const TlsRequest& req) {
    const Steady::time_point deadline =
        Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(req.timeout));
    sockaddr_storage addr;
    socklen_t len = 0;
    if (req.port <= 0 || req.port > 65535 || !numericAddress(req.dialHost, req.port, addr, len))
        return std::nullopt;
    SSL_CTX* ctx = contextFor(req.extraCaFile);
    if (!ctx) return std::nullopt;

    Fd sock;
    sock.fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock.fd < 0) return std::nullopt;
    int one = 1;
    ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        if (!waitFor(sock.fd, POLLOUT, deadline)) return std::nullopt;
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return std::nullopt;
    }

    const std::string sessionKey =
        req.dialHost + '\n' + std::to_string(req.port) + '\n' + req.serverName + '\n' + req.extraCaFile;
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl) return std::nullopt;
    SSL_set_fd(ssl.get(), sock.fd);
    if (req.resume) {
        SSL_set_ex_data(ssl.get(), keyIndex(), const_cast<std::string*>(&sessionKey));
        if (SSL_SESSION* kept = sessionFor(sessionKey)) {
            SSL_set_session(ssl.get(), kept);
            SSL_SESSION_free(kept);
        }
    }
    if (isIpLiteral(req.serverName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), req.serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), req.serverName.c_str());
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl.get(), req.serverName.c_str()) != 1) return std::nullopt;
    }

    // Drives one OpenSSL call to completion on the non-blocking socket.
    auto drive = [&](auto&& call) -> int {
        for (;;) {
            ERR_clear_error();
            int r = call();
            if (r > 0) return r;
            int e = SSL_get_error(ssl.get(), r);
            if (e == SSL_ERROR_WANT_READ) {
                if (!waitFor(sock.fd, POLLIN, deadline)) return -2;
            } else if (e == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(sock.fd, POLLOUT, deadline)) return -2;
            } else if (e == SSL_ERROR_ZERO_RETURN) {
                return 0;
            } else {
                return -1;
            }
        }
    };

    if (drive([&] { return SSL_connect(ssl.get()); }) <= 0) {
        ERR_clear_error();
        if (req.resume) dropSession(sessionKey);
        return std::nullopt;
    }
    size_t sent = 0;
    while (sent < req.payload.size()) {
        int n = drive([&] {
            return SSL_write(ssl.get(), req.payload.data() + sent, static_cast<int>(req.payload.size() - sent));
        });
        if (n <= 0) {
            ERR_clear_error();
            return std::nullopt;
        }
        sent += static_cast<size_t>(n);
    }

    std::string reply;
    // Replies are small; a bigger record is simply taken over several calls, which cost no
    // extra system calls since the record is already decrypted in OpenSSL's buffer.
    char chunk[4096];
    const int want = static_cast<int>(std::clamp<size_t>(req.readSize, 1, sizeof chunk));
    for (;;) {
        int n = drive([&] { return SSL_read(ssl.get(), chunk, want); });
        if (n == -2) {  // deadline
            ERR_clear_error();
            return std::nullopt;
        }
        if (n <= 0) break;  // closed, or an error ends the stream with what came
        reply.append(chunk, static_cast<size_t>(n));
        if (req.complete && req.complete(reply)) break;
        if (reply.size() > req.cap) break;
    }
    ERR_clear_error();
    return reply;
}

} // namespace platform
