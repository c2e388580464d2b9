#pragma once
// The web filter's local DNS-over-HTTPS forwarder: its control file, its query path, the root
// daemon that runs it, the guard that watches it, and the tray-side installation.
#include "platform/Crypto.h"
#include "platform/Dispatch.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MacDnsProxy {

// ---- Control file and installation tests -------------------------------------------------

struct Config {
    bool on = false;
    std::string dohUrl;
    std::string resolverIp;
    std::string ca;  // Base64 as stored
};

// macOS paths; platform::path() places them on this machine.
std::string base();
std::string statePath();
std::string plistPath();
std::string label();
std::string guardPlistPath();
std::string guardLabel();
inline constexpr const char* installMarker = "qvdns-v7";
// The block-page certificate as root trusts it: Base64 text in a file that only root can write.
// The tray puts it there through the administrator prompt; `ca` in state.json is never trusted.
std::string caPath();

// A bigger state.json is not read: the last good configuration stays in force.
inline constexpr size_t stateFileCap = 64 * 1024;

// Never fails. A missing file gives the defaults; a file that cannot be read, is too big or does
// not parse gives the last good configuration (the defaults when there was none). The file is
// parsed again only when its identity, size or times changed.
Config readState();
// How often readState has parsed the file (tests).
uint64_t stateParses();
// Parses the file's text; used by readState.
std::optional<Config> parseState(const std::string& text);
// Writers in this process take turns (and lock the file against other processes' writers).
bool writeState(bool on, const std::string& dohUrl, const std::string& resolverIp);
std::mutex& stateWriteLock();
// Stores the certificate in state.json and, through one administrator prompt, in caPath().
bool setCa(const std::string& base64);
bool installed();
bool installedButStale();
bool isActive();
// Appends one line to proxy.log; a log past logCap bytes is emptied first.
void dlog(const std::string& message);
inline constexpr size_t logCap = 1u << 20;

// ---- Settings of the daemons (environment; the defaults are the shipped values) ------------
//   QV_DNS_PORT          listening port on 127.0.0.1 (53)
//   QV_DNS_FALLBACK      fallback resolver "address" or "address:port" ("[v6]:port") (9.9.9.9:53)
//   QV_DNS_SELFTEST_NAME name of the self-test query (apple.com)
//   QV_DNS_EXTRA_CA      a PEM file trusted for DNS-over-HTTPS besides the system's roots (none)
struct Settings {
    int listenPort = 53;
    std::string fallbackHost = "9.9.9.9";
    int fallbackPort = 53;
    std::string selfTestName = "apple.com";
    std::string extraCaFile;
};
Settings settings();
Settings settingsFrom(const std::function<const char*(const char*)>& getenv);

// ---- Query path -------------------------------------------------------------------------------

// The largest datagram taken as a query; real queries are a few hundred bytes at most.
inline constexpr size_t maxQuerySize = 4096;
// One well-formed DNS query: a header with QR clear and exactly one question whose name, type and
// class lie inside the datagram. Anything else is dropped before it takes a slot or an exchange.
bool isQuery(std::string_view datagram);

struct DohTarget {
    std::string host;    // without brackets for IPv6
    int port = 443;
    std::string target;  // request target: decoded path, then "?" and the raw query
};
// Nothing when the URL does not parse, has no host, an impossible port, or a target that cannot
// travel in a request line.
std::optional<DohTarget> parseDohUrl(const std::string& url);
std::string dohRequest(const DohTarget& t, const std::string& query);
// The body of a complete HTTP 200 reply, framed by Content-Length or chunked coding.
std::optional<std::string> httpBody(const std::string& reply);
// True once the reply holds its whole head and body (so reading can stop before the close).
bool httpComplete(const std::string& reply);

// A DNS query for `name` (type A, class IN) with the given ID.
std::string dnsQuery(const std::string& name, uint16_t id, uint16_t qtype = 1);
// The first A record's address (dotted) in a reply to query `id`, with its TTL.
std::optional<std::pair<std::string, uint32_t>> firstAddress(const std::string& reply, uint16_t id);

std::optional<std::string> plainDns(const std::string& query, const std::string& server, int port,
                                    double timeout);
std::optional<std::string> dohPost(const std::string& query, const std::string& dohUrl,
                                   const std::string& resolverIp);

// Upstream choice with the DNS-over-HTTPS failure streak and its pause.
class Resolver {
public:
    using Doh = std::function<std::optional<std::string>(const std::string& query, const std::string& url,
                                                         const std::string& resolverIp)>;
    using Plain = std::function<std::optional<std::string>(const std::string& query)>;
    static constexpr int failureThreshold = 5;
    static constexpr double pauseSeconds = 30;

    Resolver(Doh doh, Plain plain) : doh_(std::move(doh)), plain_(std::move(plain)) {}
    std::optional<std::string> resolve(const std::string& query, const Config& cfg);
    int failStreak() const;
    double downUntil() const;

private:
    Doh doh_;
    Plain plain_;
    mutable std::mutex lock_;
    int streak_ = 0;
    double downUntil_ = -1e300;
};

// The process's resolver over the real exchanges and settings().
Resolver& resolver();
std::optional<std::string> resolve(const std::string& query, const Config& cfg);

// At most `slots` tasks run at once on `work`; a task that finds no slot waits at most `wait`
// seconds (on `timers`) and is then dropped, and one that finds `maxWaiting` tasks waiting
// already is dropped at once.
class SlotGate : public std::enable_shared_from_this<SlotGate> {
public:
    static std::shared_ptr<SlotGate> make(int slots, double wait, std::shared_ptr<platform::Queue> work,
                                          std::shared_ptr<platform::Queue> timers, size_t maxWaiting = 1024);
    void submit(platform::Task task);
    // Runs the task on the calling thread when a slot is free and no query waits for one, then
    // with the same slot the queries that began to wait meanwhile; false, without running it,
    // otherwise.
    bool runHere(const platform::Task& task);
    int running() const;
    size_t waiting() const;
    uint64_t dropped() const;

private:
    SlotGate(int slots, double wait, std::shared_ptr<platform::Queue> work, std::shared_ptr<platform::Queue> timers,
             size_t maxWaiting);
    void start(platform::Task task);  // with a slot taken
    void release();

    struct Waiter {
        uint64_t id;
        platform::Task task;
    };
    const int slots_;
    const double wait_;
    const size_t maxWaiting_;
    std::shared_ptr<platform::Queue> work_, timers_;
    mutable std::mutex lock_;
    int running_ = 0;
    uint64_t nextId_ = 0;
    uint64_t dropped_ = 0;
    std::deque<Waiter> waiting_;
};

// ---- Daemon --------------------------------------------------------------------------------

// The daemons' passes run their tools under one deadline: while a PassDeadline lives, every tool
// this thread runs gets at most the time that is left, and none starts once it has run out.
class PassDeadline {
public:
    explicit PassDeadline(double seconds);
    ~PassDeadline();
    PassDeadline(const PassDeadline&) = delete;
    PassDeadline& operator=(const PassDeadline&) = delete;

private:
    double previous_;
};
// Seconds left of this thread's deadline (infinity without one).
double passTimeLeft();

// Runs a tool (through platform::toolPath) with a time-out; its standard output, empty when it
// could not start or printed no valid UTF-8.
std::string shell(const std::string& tool, const std::vector<std::string>& args, double timeout = 30);
std::vector<std::string> enabledServices();
void applySystemDns(bool toLoopback);
bool systemDnsIsLoopback();
bool selfTestAnswers();
bool trustCaAsRoot(const std::string& der);
// The certificate of caPath() when the file and every folder above it, up to "/", can be written
// only by root or this process's user (a root-owned sticky folder such as /tmp counts as closed);
// empty otherwise.
std::string rootOnlyCa();
// The forwarder's sign of life for the guard: touched by a pass that found it answering.
std::string alivePath();
void touchAlive();
// True when the forwarder touched alivePath() within the last `seconds` (and the file is this
// user's own, in the root-only folder).
bool forwarderAlive(double seconds);
// The bundle version that differs from this build, or empty; reads the Info.plist of the bundle
// that holds `executable` (…/Contents/MacOS/<exe>).
std::string updatedBundleVersion(const std::string& executable);
void relaunchIfBinaryUpdated(const std::string& role);

struct ReconcileDeps {
    std::function<bool()> listenerReady;
    std::function<Config()> readState;
    std::function<bool()> systemDnsIsLoopback;
    std::function<void(bool)> applySystemDns;
    std::function<bool()> selfTestAnswers;
    std::function<std::string()> rootCa;
    std::function<bool(const std::string&)> trustCaAsRoot;
    std::function<double()> now;
    // Answers the forwarder has sent so far: queries answered since the last pass show it is
    // not wedged even when its own test query was crowded out. Optional.
    std::function<uint64_t()> answered;
    // Called when a pass finds the forwarder answering. Optional.
    std::function<void()> alive;
};
ReconcileDeps realReconcileDeps(std::function<bool()> listenerReady, std::function<uint64_t()> answered = nullptr);

class Reconciler {
public:
    static constexpr int selfTestLimit = 3;
    static constexpr double certRetry = 300;
    // One deadline for a whole pass, tools and self-test together; a pass that has less than a
    // second left for its self-test skips it (it counts neither way).
    static constexpr double passLimit = 8;
    explicit Reconciler(ReconcileDeps deps) : d_(std::move(deps)) {}
    // One pass; false when the process must end (DNS already set back to automatic).
    bool pass();
    int selfTestFailures() const { return failures_; }

private:
    ReconcileDeps d_;
    std::string lastTrusted_;
    double lastTrustAttempt_ = -1e300;
    int failures_ = 0;
    uint64_t lastAnswered_ = 0;
};

[[noreturn]] void runDaemon();

// ---- Installation and guard -------------------------------------------------------------------

// Root's own copy of the executable that both daemons run: one executable and its Info.plist,
// laid out as a bundle in the root-only folder, so that no file a user can write runs as root and
// the daemons compare their version against the copy they run.
std::string agentBundle();      // base() + "/bin/qvdns.app" ("kydns.app" in the second brand)
std::string agentExecutable();  // agentBundle() + "/Contents/MacOS/qvdns"
std::string agentInfoPlist(const std::string& version);
// The version of the bundle holding `executable` (…/Contents/MacOS/<exe>) as platform::bundleVersion
// reads it, or "".
std::string bundleVersion(const std::string& executable);
// True when the property lists run something other than the copy, or the copy is missing or of
// another version than this build: the next apply() installs again.
bool copyStale();

std::string xmlEscape(const std::string& text);
// Rewrites an existing file in place (never creates one, never follows a link): the new bytes
// first, then the file is cut to their length, so it is never empty on the way.
bool writeExisting(const std::string& file, const std::string& bytes);
std::string launchdPlist(const std::string& label, const std::string& executable, const std::string& flag);
// `executable` is the file copied into agentBundle(), and only when root's copy of it has the
// digest and length of `image` (the running executable's); the property lists name only the copy.
std::string installScript(const std::string& executable, const platform::crypto::DescriptorDigest& image,
                          const std::string& stateJson, const std::string& owner);
std::string removeScript(const std::vector<std::string>& services);
std::string caScript(const std::string& base64);

std::string apply(bool on, const std::string& dohUrl, const std::string& resolverIp);
std::string install(bool on, const std::string& dohUrl, const std::string& resolverIp);
std::string remove();

struct GuardDeps {
    std::function<Config()> readState;
    std::function<bool()> selfTestAnswers;
    std::function<bool()> systemDnsIsLoopback;
    std::function<void(bool)> applySystemDns;
    std::function<void()> kick;  // enable, bootstrap, kickstart the forwarder job
    std::function<double()> now;
    // The forwarder showed a sign of life lately (its own passes saw it answer). Optional.
    std::function<bool()> forwarderAlive;
};
GuardDeps realGuardDeps();

class Guard {
public:
    static constexpr double kickEvery = 60;
    static constexpr double passLimit = 8;
    // How fresh the forwarder's sign of life must be to count as an answer.
    static constexpr double aliveWithin = 20;
    explicit Guard(GuardDeps deps) : d_(std::move(deps)) {}
    void pass();
    bool silentWhilePinned() const { return flag_; }

private:
    GuardDeps d_;
    double lastKick_ = -1e300;
    bool flag_ = false;
};

[[noreturn]] void runGuard();

} // namespace MacDnsProxy
