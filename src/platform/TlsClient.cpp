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

// The socket end of the TLS object for writing. It can hold what OpenSSL writes until told to
// send it, so that the handshake's last flight and the request leave in one write and one
// segment instead of two.
struct HeldWrites {
    int fd = -1;
    bool hold = false;
    std::string pending;  // written by OpenSSL, not sent yet
};

int heldWrite(BIO* b, const char* data, int len) {
    auto* h = static_cast<HeldWrites*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    if (h->hold || !h->pending.empty()) {
        h->pending.append(data, static_cast<size_t>(len));
        return len;
    }
    for (;;) {
        const ssize_t n = ::send(h->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

long heldCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;  // what is held is sent by sendHeld()
    case BIO_CTRL_WPENDING: {
        auto* h = static_cast<HeldWrites*>(BIO_get_data(b));
        return static_cast<long>(h ? h->pending.size() : 0);
    }
    default:
        return 0;
    }
}

BIO_METHOD* heldMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "held socket writes");
        if (m) {
            BIO_meth_set_write(m, heldWrite);
            BIO_meth_set_ctrl(m, heldCtrl);
            BIO_meth_set_create(m, [](BIO* b) {
                BIO_set_init(b, 1);
                return 1;
            });
        }
        return m;
    }();
    return method;
}

// Sends what is held, waiting for room until the deadline: 1 once all is gone, 0 at the
// deadline, -1 on an error of the connection.
int sendHeld(HeldWrites& h, Steady::time_point deadline) {
    size_t done = 0;
    int result = 1;
    while (done < h.pending.size()) {
        const ssize_t n = ::send(h.fd, h.pending.data() + done, h.pending.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Not connected yet, or no room: the next report says which.
            if (waitFor(h.fd, POLLOUT, deadline)) continue;
            result = 0;
            break;
        }
        result = -1;
        break;
    }
    h.pending.erase(0, done);
    return result;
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
    // No wait for the connection to come up: the first flight is written at once (on this
    // machine the connection usually is up by then) and waits for it otherwise.
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS)
        return std::nullopt;

    const std::string sessionKey =
        req.dialHost + '\n' + std::to_string(req.port) + '\n' + req.serverName + '\n' + req.extraCaFile;
    HeldWrites out;  // outlives the SSL object, whose write end points at it
    out.fd = sock.fd;
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl) return std::nullopt;
    SSL_set_fd(ssl.get(), sock.fd);
    BIO* wbio = BIO_new(heldMethod());
    if (!wbio) return std::nullopt;
    BIO_set_data(wbio, &out);
    SSL_set0_wbio(ssl.get(), wbio);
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

    // The handshake, holding what OpenSSL writes until it waits for the server: each flight
    // leaves in one write, and the last one stays for the request.
    bool connected = false;  // the first flight went: the connection is up
    for (;;) {
        ERR_clear_error();
        out.hold = true;
        const int r = SSL_connect(ssl.get());
        if (r == 1) break;
        const int e = SSL_get_error(ssl.get(), r);
        bool failed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        if (!failed) {
            out.hold = false;
            const int sent = sendHeld(out, deadline);
            if (sent <= 0 && !connected) return std::nullopt;  // no connection: not the session's fault
            connected = true;
            failed = sent <= 0 || !waitFor(sock.fd, POLLIN, deadline);
        }
        if (failed) {
            ERR_clear_error();
            if (req.resume) dropSession(sessionKey);
            return std::nullopt;
        }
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
    out.hold = false;
    if (sendHeld(out, deadline) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The answer cannot be there yet: wait for it rather than find the socket empty first.
    if (!waitFor(sock.fd, POLLIN, deadline)) {
        ERR_clear_error();
        return std::nullopt;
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
