// The forwarder's query path: DNS-over-HTTPS with a plain UDP fallback.
#include "webfilter/MacDnsProxy.h"

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/TlsClient.h"
#include "platform/UdpListener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <map>

namespace MacDnsProxy {
namespace {

constexpr double kDohLimit = 3;
constexpr double kPlainLimit = 4;
constexpr size_t kReadSize = 65535;
constexpr size_t kReplyCap = 70000;
// Upper bound on how long the DNS-over-HTTPS server's address is kept once looked up.
constexpr uint32_t kHostTtlCap = 300;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

struct Head {
    bool ok = false;        // status 200
    bool chunked = false;
    std::optional<size_t> contentLength;
    bool badFraming = false;
    size_t bodyStart = 0;
};

std::optional<Head> parseHead(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Head h;
    h.bodyStart = end + 4;
    const std::string head = reply.substr(0, end);
    // The status is tested on the bytes, whatever the rest of the head holds.
    const bool versionOk = head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0;
    h.ok = versionOk && (head.size() == 12 || head[12] == ' ' || head[12] == '\r');
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (name == "transfer-encoding") {
            std::string v = lower(value);
            size_t comma = v.rfind(',');
            std::string last = trim(comma == std::string::npos ? v : v.substr(comma + 1));
            if (last == "chunked") h.chunked = true;
            else h.badFraming = true;  // a coding we cannot undo
        } else if (name == "content-length") {
            if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), ::isdigit)) {
                h.badFraming = true;
                continue;
            }
            size_t n = std::stoull(value);
            if (h.contentLength && *h.contentLength != n) h.badFraming = true;
            h.contentLength = n;
        }
    }
    return h;
}

// Undoes chunked coding. `complete` tells whether the last chunk and the trailer's end came.
std::optional<std::string> dechunk(const std::string& s, size_t from, bool& complete) {
    complete = false;
    std::string out;
    size_t p = from;
    for (;;) {
        size_t eol = s.find("\r\n", p);
        if (eol == std::string::npos) return std::nullopt;
        std::string sizeText = s.substr(p, eol - p);
        size_t semi = sizeText.find(';');
        if (semi != std::string::npos) sizeText = sizeText.substr(0, semi);
        sizeText = trim(sizeText);
        if (sizeText.empty() || sizeText.size() > 8) return std::nullopt;
        size_t size = 0;
        for (char c : sizeText) {
            int v = hexValue(c);
            if (v < 0) return std::nullopt;
            size = size * 16 + static_cast<size_t>(v);
        }
        p = eol + 2;
        if (size == 0) {
            // Trailer lines, then an empty line.
            for (;;) {
                size_t t = s.find("\r\n", p);
                if (t == std::string::npos) return out;  // body whole, trailer not yet
                if (t == p) {
                    complete = true;
                    return out;
                }
                p = t + 2;
            }
        }
        if (s.size() < p + size + 2) return std::nullopt;
        if (s.compare(p + size, 2, "\r\n") != 0) return std::nullopt;
        out.append(s, p, size);
        p += size + 2;
    }
}

uint16_t rd16(const std::string& m, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

// Skips a (possibly compressed) name; false when it runs off the message.
bool skipName(const std::string& m, size_t& p) {
    for (int guard = 0; guard < 128; ++guard) {
        if (p >= m.size()) return false;
        unsigned char len = static_cast<unsigned char>(m[p]);
        if (len == 0) {
            p += 1;
            return true;
        }
        if ((len & 0xC0) == 0xC0) {
            if (p + 2 > m.size()) return false;
            p += 2;
            return true;
        }
        if (len & 0xC0) return false;
        p += 1 + len;
    }
    return false;
}

bool isNumeric(const std::string& host) {
    sockaddr_storage a;
    socklen_t l;
    return platform::numericAddress(host, 1, a, l);
}

struct HostCache {
    std::mutex lock;
    std::map<std::string, std::pair<std::string, double>> entries;  // host -> address, expiry
};

HostCache& hostCache() {
    static HostCache c;
    return c;
}

// The DNS-over-HTTPS server's name is looked up through the fallback resolver, never through the
// system's DNS, which points back at this forwarder.
std::optional<std::string> lookupHost(const std::string& host, double timeout) {
    const double now = platform::clock().uptime();
    auto& cache = hostCache();
    {
        std::lock_guard<std::mutex> l(cache.lock);
        auto it = cache.entries.find(host);
        if (it != cache.entries.end() && it->second.second > now) return it->second.first;
    }
    if (timeout <= 0) return std::nullopt;
    const std::string r = platform::crypto::randomBytes(2);
    const uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(r[0]) << 8) | static_cast<unsigned char>(r[1]));
    const Settings s = settings();
    auto reply = platform::udpExchange(s.fallbackHost, s.fallbackPort, dnsQuery(host, id), timeout);
    if (!reply) return std::nullopt;
    auto addr = firstAddress(*reply, id);
    if (!addr) return std::nullopt;
    const uint32_t ttl = std::min(addr->second, kHostTtlCap);
    if (ttl > 0) {
        std::lock_guard<std::mutex> l(cache.lock);
        if (cache.entries.size() > 64) cache.entries.clear();
        cache.entries[host] = {addr->first, now + ttl};
    }
    return addr->first;
}

} // namespace

bool isQuery(std::string_view d) {
    if (d.size() < 17 || d.size() > maxQuerySize) return false;  // header, a root name, type and class
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
    if (byte(2) & 0x80) return false;                  // QR set: an answer, not a query
    if (byte(4) != 0 || byte(5) != 1) return false;    // exactly one question
    size_t p = 12, nameLength = 1;
    for (;;) {
        if (p >= d.size()) return false;
        const unsigned char len = byte(p);
        if (len == 0) break;
        if (len & 0xC0) return false;  // no pointers (nothing precedes the question) or reserved kinds
        nameLength += len + 1;
        if (nameLength > 255) return false;
        p += 1 + len;
    }
    return p + 1 + 4 <= d.size();  // the terminating zero, then type and class
}

std::optional<DohTarget> parseDohUrl(const std::string& url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    for (size_t i = 0; i < sep; ++i) {
        char c = url[i];
        bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                  (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    const size_t authStart = sep + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = url.size();
    std::string authority = url.substr(authStart, authEnd - authStart);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);

    DohTarget t;
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        t.host = authority.substr(1, close - 1);
        in6_addr a6;
        if (::inet_pton(AF_INET6, t.host.c_str(), &a6) != 1) return std::nullopt;
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            hasPort = true;
            portText = rest.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        t.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        for (char c : t.host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
                return std::nullopt;
    }
    if (t.host.empty()) return std::nullopt;
    if (hasPort && !portText.empty()) {
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return std::nullopt;
        int port = std::stoi(portText);
        if (port < 1 || port > 65535) return std::nullopt;
        t.port = port;
    }

    size_t pathEnd = url.find_first_of("?#", authEnd);
    if (pathEnd == std::string::npos) pathEnd = url.size();
    std::string path = percentDecode(url.substr(authEnd, pathEnd - authEnd));
    if (path.empty()) path = "/";
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    for (unsigned char c : path)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;  // would break the request line
    t.target = path;
    if (pathEnd < url.size() && url[pathEnd] == '?') {
        size_t fragment = url.find('#', pathEnd);
        t.target += url.substr(pathEnd, (fragment == std::string::npos ? url.size() : fragment) - pathEnd);
    }
    return t;
}

std::string dohRequest(const DohTarget& t, const std::string& query) {
    std::string r;
    r.reserve(200 + query.size());
    r += "POST " + t.target + " HTTP/1.1\r\n";
    r += "Host: " + t.host + "\r\n";
    r += "Content-Type: application/dns-message\r\n";
    r += "Accept: application/dns-message\r\n";
    r += "Content-Length: " + std::to_string(query.size()) + "\r\n";
    r += "Connection: close\r\n";
    r += "\r\n";
    r += query;
    return r;
}

std::optional<std::string> httpBody(const std::string& reply) {
    if (reply.empty()) return std::nullopt;
    auto head = parseHead(reply);
    if (!head || !head->ok || head->badFraming) return std::nullopt;
    std::string body;
    if (head->chunked) {
        bool complete = false;
        auto decoded = dechunk(reply, head->bodyStart, complete);
        if (!decoded) return std::nullopt;
        body = std::move(*decoded);
    } else if (head->contentLength) {
        if (reply.size() - head->bodyStart < *head->contentLength) return std::nullopt;  // cut short
        body = reply.substr(head->bodyStart, *head->contentLength);
    } else {
        body = reply.substr(head->bodyStart);
    }
    if (body.empty()) return std::nullopt;
    return body;
}

bool httpComplete(const std::string& reply) {
    auto head = parseHead(reply);
    if (!head) return false;
    if (!head->ok || head->badFraming) return true;  // nothing more will make it usable
    if (head->chunked) {
        bool complete = false;
        dechunk(reply, head->bodyStart, complete);
        return complete;
    }
    if (head->contentLength) return reply.size() - head->bodyStart >= *head->contentLength;
    return false;  // framed by the close
}

std::string dnsQuery(const std::string& name, uint16_t id, uint16_t qtype) {
    std::string q;
    q += static_cast<char>(id >> 8);
    q += static_cast<char>(id & 0xFF);
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    size_t p = 0;
    while (p <= name.size()) {
        size_t dot = name.find('.', p);
        if (dot == std::string::npos) dot = name.size();
        std::string label = name.substr(p, dot - p);
        if (!label.empty() && label.size() < 64) {
            q += static_cast<char>(label.size());
            q += label;
        }
        p = dot + 1;
    }
    q += '\0';
    q += static_cast<char>(qtype >> 8);
    q += static_cast<char>(qtype & 0xFF);
    q += std::string("\x00\x01", 2);
    return q;
}

std::optional<std::pair<std::string, uint32_t>> firstAddress(const std::string& m, uint16_t id) {
    if (m.size() < 12 || rd16(m, 0) != id || !(static_cast<unsigned char>(m[2]) & 0x80)) return std::nullopt;
    if ((static_cast<unsigned char>(m[3]) & 0x0F) != 0) return std::nullopt;
    const int qd = rd16(m, 4), an = rd16(m, 6);
    size_t p = 12;
    for (int i = 0; i < qd; ++i) {
        if (!skipName(m, p) || p + 4 > m.size()) return std::nullopt;
        p += 4;
    }
    for (int i = 0; i < an; ++i) {
        if (!skipName(m, p) || p + 10 > m.size()) return std::nullopt;
        const uint16_t type = rd16(m, p), cls = rd16(m, p + 2);
        const uint32_t ttl = (static_cast<uint32_t>(rd16(m, p + 4)) << 16) | rd16(m, p + 6);
        const uint16_t len = rd16(m, p + 8);
        p += 10;
        if (p + len > m.size()) return std::nullopt;
        if (type == 1 && cls == 1 && len == 4) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, m.data() + p, text, sizeof text);
            return std::make_pair(std::string(text), ttl);
        }
        p += len;
    }
    return std::nullopt;
}

std::optional<std::string> plainDns(const std::string& query, const std::string& server, int port, double timeout) {
    return platform::udpExchange(server, port, query, timeout);
}

std::optional<std::string> dohPost(const std::string& query, const std::string& dohUrl, const std::string& resolverIp) {
    const auto start = std::chrono::steady_clock::now();
    auto left = [&] {
        return kDohLimit - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto t = parseDohUrl(dohUrl);
    if (!t) return std::nullopt;
    const std::string dialName = resolverIp.empty() ? t->host : resolverIp;
    std::string dial = dialName;
    if (!isNumeric(dialName)) {
        auto found = lookupHost(dialName, std::min(left(), 2.0));
        if (!found) return std::nullopt;
        dial = *found;
    }
    platform::TlsRequest req;
    req.dialHost = dial;
    req.port = t->port;
    req.serverName = t->host;
    req.payload = dohRequest(*t, query);
    req.timeout = left();
    req.extraCaFile = settings().extraCaFile;
    req.readSize = kReadSize;
    req.cap = kReplyCap;
    req.complete = httpComplete;
    // A resumed handshake saves the certificate chain and a key exchange's signature per query;
    // the session is only offered to the address, port and name it was verified for.
    req.resume = true;
    if (req.timeout <= 0) return std::nullopt;
    auto reply = platform::tlsExchange(req);
    if (!reply) return std::nullopt;
    return httpBody(*reply);
}

std::optional<std::string> Resolver::resolve(const std::string& query, const Config& cfg) {
    if (cfg.on && !cfg.dohUrl.empty()) {
        bool paused;
        {
            std::lock_guard<std::mutex> l(lock_);
            paused = platform::clock().uptime() < downUntil_;
        }
        if (!paused) {
            auto answer = doh_(query, cfg.dohUrl, cfg.resolverIp);
            bool logPause = false;
            {
                std::lock_guard<std::mutex> l(lock_);
                if (answer) {
                    streak_ = 0;
                } else if (++streak_ >= failureThreshold) {
                    const double now = platform::clock().uptime();
                    // Attempts already under way when the pause began fail too and may set it
                    // again; the line is written when the pause begins, not once per attempt.
                    logPause = now >= downUntil_;
                    downUntil_ = now + pauseSeconds;
                    streak_ = 0;
                }
            }
            if (answer) return answer;
            if (logPause) dlog("DoH failing — pausing it for 30s and resolving via public DNS so the Mac stays online");
        }
    }
    return plain_(query);
}

int Resolver::failStreak() const {
    std::lock_guard<std::mutex> l(lock_);
    return streak_;
}

double Resolver::downUntil() const {
    std::lock_guard<std::mutex> l(lock_);
    return downUntil_;
}

Resolver& resolver() {
    static Resolver r(dohPost, [](const std::string& q) {
        const Settings s = settings();
        return plainDns(q, s.fallbackHost, s.fallbackPort, kPlainLimit);
    });
    return r;
}

std::optional<std::string> resolve(const std::string& query, const Config& cfg) {
    return resolver().resolve(query, cfg);
}

std::shared_ptr<SlotGate> SlotGate::make(int slots, double wait, std::shared_ptr<platform::Queue> work,
                                         std::shared_ptr<platform::Queue> timers, size_t maxWaiting) {
    return std::shared_ptr<SlotGate>(new SlotGate(slots, wait, std::move(work), std::move(timers), maxWaiting));
}

SlotGate::SlotGate(int slots, double wait, std::shared_ptr<platform::Queue> work,
                   std::shared_ptr<platform::Queue> timers, size_t maxWaiting)
    : slots_(slots), wait_(wait), maxWaiting_(maxWaiting), work_(std::move(work)), timers_(std::move(timers)) {}

void SlotGate::submit(platform::Task task) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (running_ < slots_) {
            ++running_;
            id = 0;
        } else if (waiting_.size() >= maxWaiting_) {
            ++dropped_;  // the line is full: no point holding more than can be served in time
            return;
        } else {
            id = ++nextId_;
            waiting_.push_back({id, std::move(task)});
        }
    }
    if (id == 0) {
        start(std::move(task));
        return;
    }
    std::weak_ptr<SlotGate> weak = weak_from_this();
    timers_->after(wait_, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> l(self->lock_);
        auto it = std::find_if(self->waiting_.begin(), self->waiting_.end(), [id](const Waiter& w) { return w.id == id; });
        if (it != self->waiting_.end()) {
            self->waiting_.erase(it);
            ++self->dropped_;
        }
    });
}

bool SlotGate::runHere(const platform::Task& task) {
    {
        std::lock_guard<std::mutex> l(lock_);
        if (running_ >= slots_ || !waiting_.empty()) return false;
        ++running_;
    }
    struct Release {
        SlotGate* gate;
        ~Release() {
            if (gate) gate->release();
        }
    } release{this};
    task();
    // Queries that waited for a slot meanwhile run on this thread too, rather than waking a
    // worker for each.
    for (;;) {
        platform::Task next;
        {
            std::lock_guard<std::mutex> l(lock_);
            if (waiting_.empty()) {
                --running_;
                release.gate = nullptr;
                return true;
            }
            next = std::move(waiting_.front().task);
            waiting_.pop_front();
        }
        next();
    }
}

void SlotGate::start(platform::Task task) {
    auto self = shared_from_this();
    work_->async([self, task = std::move(task)] {
        task();
        self->release();
    });
}

void SlotGate::release() {
    platform::Task next;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (waiting_.empty()) {
            --running_;
            return;
        }
        next = std::move(waiting_.front().task);
        waiting_.pop_front();
    }
    start(std::move(next));
}

int SlotGate::running() const {
    std::lock_guard<std::mutex> l(lock_);
    return running_;
}

size_t SlotGate::waiting() const {
    std::lock_guard<std::mutex> l(lock_);
    return waiting_.size();
}

uint64_t SlotGate::dropped() const {
    std::lock_guard<std::mutex> l(lock_);
    return dropped_;
}

} // namespace MacDnsProxy
