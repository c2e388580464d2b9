// The forwarder daemon: listener, reconcile loop, self-test, certificate trust, relaunch.
#include "webfilter/MacDnsProxy.h"

#include "main/Kind.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/ToolRoot.h"
#include "platform/UdpListener.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace MacDnsProxy {
namespace {

constexpr double kSelfTestLimit = 3;
constexpr double kReconcilePause = 3;
constexpr int kSlots = 64;
constexpr double kSlotWait = 3;
constexpr double kToolTimeout = 30;
constexpr double kTrustTimeout = 60;
constexpr double kTrimWindow = 30;
// A listener thread back from its last query of a burst leaves at once; this is ample for it.
constexpr double kThreadsGoneAfter = 0.2;

const char* kNetworksetup = "/usr/sbin/networksetup";

std::string dirName(const std::string& p) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string baseName(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

constexpr double kRevertLimit = 5;

// Only this process's user (root, for the daemon) can change the file or folder.
bool ownedAndClosed(const struct stat& st) {
    return st.st_uid == ::geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// A folder on the way to a root-only file: nobody but root or this user can rename or replace
// what is in it. A root-owned sticky folder (/tmp) lets others add entries but not touch ours.
bool closedFolder(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return true;
    return st.st_uid == 0 && (st.st_mode & S_ISVTX);
}

// Every folder from "/" down to `dir` (resolved) is closed.
bool closedChain(const std::string& dir) {
    char resolved[PATH_MAX];
    if (!::realpath(dir.c_str(), resolved)) return false;
    const std::string path(resolved);
    struct stat st {};
    for (size_t p = 0; p != std::string::npos; p = path.find('/', p + 1)) {
        const std::string prefix = p == 0 ? "/" : path.substr(0, p);
        if (::stat(prefix.c_str(), &st) != 0 || !closedFolder(st)) return false;
        if (p + 1 >= path.size()) break;
    }
    return ::stat(path.c_str(), &st) == 0 && closedFolder(st);
}

thread_local double tlDeadline = std::numeric_limits<double>::infinity();

} // namespace

PassDeadline::PassDeadline(double seconds) : previous_(tlDeadline) {
    tlDeadline = platform::clock().uptime() + seconds;
}

PassDeadline::~PassDeadline() { tlDeadline = previous_; }

double passTimeLeft() {
    if (std::isinf(tlDeadline)) return tlDeadline;
    return tlDeadline - platform::clock().uptime();
}

std::string shell(const std::string& tool, const std::vector<std::string>& args, double timeout) {
    const double left = passTimeLeft();
    if (left <= 0) return "";
    Shell::Result r = Shell::run(platform::toolPath(tool), args, std::min(timeout, left));
    if (r.exit == -1 && r.err.rfind("Could not start ", 0) == 0) return "";
    return r.out;
}

std::vector<std::string> enabledServices() {
    std::vector<std::string> lines;
    const std::string out = shell(kNetworksetup, {"-listallnetworkservices"}, kToolTimeout);
    size_t p = 0;
    while (p < out.size()) {
        size_t nl = out.find('\n', p);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(p, nl - p);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        p = nl + 1;
    }
    std::vector<std::string> services;
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i][0] != '*') services.push_back(lines[i]);
    return services;
}

void applySystemDns(bool toLoopback) {
    const auto services = enabledServices();
    for (const auto& s : services)
        shell(kNetworksetup, {"-setdnsservers", s, toLoopback ? "127.0.0.1" : "empty"}, kToolTimeout);
    dlog(std::string("system DNS -> ") + (toLoopback ? "127.0.0.1 (forwarder only)" : "automatic") + " on " +
         std::to_string(services.size()) + " service(s)");
}

bool systemDnsIsLoopback() {
    for (const auto& s : enabledServices())
        if (shell(kNetworksetup, {"-getdnsservers", s}, kToolTimeout).find("127.0.0.1") != std::string::npos)
            return true;
    return false;
}

bool selfTestAnswers() {
    const std::string id = platform::crypto::randomBytes(2);
    const uint16_t qid = static_cast<uint16_t>((static_cast<unsigned char>(id[0]) << 8) | static_cast<unsigned char>(id[1]));
    const Settings s = settings();
    const double limit = std::min(kSelfTestLimit, passTimeLeft());
    if (limit <= 0) return false;
    return plainDns(dnsQuery(s.selfTestName, qid), "127.0.0.1", s.listenPort, limit).has_value();
}

bool trustCaAsRoot(const std::string& der) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string file = dir + "/qvdns-ca-" + platform::crypto::uuid() + ".cer";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool written = ::write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    written = (::close(fd) == 0) && written;
    if (!written) {
        ::unlink(file.c_str());
        return false;
    }
    const double limit = std::min(kTrustTimeout, passTimeLeft());
    Shell::Result r;
    if (limit > 0) {
        r = Shell::run(platform::toolPath("/usr/bin/security"),
                       {"add-trusted-cert", "-d", "-r", "trustRoot", "-k", "/Library/Keychains/System.keychain", file},
                       limit);
    } else {
        r.exit = 1;
        r.err = "no time left in this pass";
    }
    ::unlink(file.c_str());
    if (r.exit == -1 && r.err.rfind("Could not start ", 0) == 0) {
        dlog("CA trust: could not run security — " + r.err);
        return false;
    }
    if (r.exit == 0 && !r.timedOut) {
        dlog("CA trust: installed the block-page CA as a trusted root (daemon/root)");
        return true;
    }
    dlog("CA trust: add-trusted-cert failed rc=" + std::to_string(r.exit) + " " + r.err.substr(0, 160));
    return false;
}

std::string rootOnlyCa() {
    const std::string dir = platform::path(base());
    if (!closedChain(dir)) return "";
    int fd = ::open(platform::path(caPath()).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return "";
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ownedAndClosed(st) && st.st_size < (1 << 20)) {
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string alivePath() { return base() + "/alive"; }

void touchAlive() {
    const std::string file = platform::path(alivePath());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) return;
    ::futimens(fd, nullptr);
    ::close(fd);
}

bool forwarderAlive(double seconds) {
    struct stat st {};
    if (::lstat(platform::path(alivePath()).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedAndClosed(st))
        return false;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double age = double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    return age >= -1 && age <= seconds;
}

std::string bundleVersion(const std::string& executable) {
    const std::string macos = dirName(executable);
    if (baseName(macos) != "MacOS") return "";
    const std::string contents = dirName(macos);
    if (baseName(contents) != "Contents") return "";
    // Read as the updater reads the bundle it installs, so that both agree on one version.
    return platform::bundleVersion(dirName(contents));
}

std::string updatedBundleVersion(const std::string& executable) {
    const std::string version = bundleVersion(executable);
    if (version.empty() || version == Kind::version) return "";
    return version;
}

void relaunchIfBinaryUpdated(const std::string& role) {
    const std::string version = updatedBundleVersion(platform::executablePath());
    if (version.empty()) return;
    dlog(role + ": app updated (" + std::string(Kind::version) + " -> " + version +
         ") — relaunching into the new build");
    if (role == "forwarder") {
        PassDeadline revert(kRevertLimit);
        applySystemDns(false);
    }
    std::_Exit(0);
}

ReconcileDeps realReconcileDeps(std::function<bool()> listenerReady, std::function<uint64_t()> answered) {
    ReconcileDeps d;
    d.listenerReady = std::move(listenerReady);
    d.answered = std::move(answered);
    d.alive = [last = -1e300]() mutable {
        const double now = platform::clock().uptime();
        if (now - last < 5) return;  // a touch every few seconds is plenty
        last = now;
        touchAlive();
    };
    d.readState = [] { return readState(); };
    d.systemDnsIsLoopback = [] { return systemDnsIsLoopback(); };
    d.applySystemDns = [](bool on) { applySystemDns(on); };
    d.selfTestAnswers = [] { return selfTestAnswers(); };
    d.rootCa = [] { return rootOnlyCa(); };
    d.trustCaAsRoot = [](const std::string& der) { return trustCaAsRoot(der); };
    d.now = [] { return platform::clock().uptime(); };
    return d;
}

bool Reconciler::pass() {
    PassDeadline deadline(passLimit);
    const Config cfg = d_.readState();
    const bool enforcing = d_.listenerReady() && cfg.on;
    const bool pinned = d_.systemDnsIsLoopback();
    if (enforcing && !pinned) {
        d_.applySystemDns(true);
    } else if (!enforcing && pinned) {
        dlog("reconcile: DNS pinned at 127.0.0.1 but not healthily enforcing — reverting to automatic");
        d_.applySystemDns(false);
    }

    // Root trusts only the copy that the administrator prompt placed in a root-only file, never
    // the user-writable state.json.
    const std::string ca = d_.rootCa();
    const double now = d_.now();
    if (!ca.empty() && ca != lastTrusted_ && now - lastTrustAttempt_ > certRetry) {
        if (auto der = platform::crypto::base64Decode(ca)) {
            lastTrustAttempt_ = now;
            if (d_.trustCaAsRoot(*der)) lastTrusted_ = ca;
        }
    }

    if (!enforcing) {
        failures_ = 0;
        return true;
    }
    if (passTimeLeft() < 1) return true;  // the tools took the pass's time: no verdict this time
    const bool answeredTest = d_.selfTestAnswers();
    // Answers sent to anyone since the last pass mean the forwarder works, however busy it is:
    // load alone never reads as a wedged forwarder.
    const uint64_t answered = d_.answered ? d_.answered() : 0;
    const bool progressed = d_.answered && answered != lastAnswered_;
    lastAnswered_ = answered;
    if (answeredTest || progressed) {
        failures_ = 0;
        if (d_.alive) d_.alive();
        return true;
    }
    ++failures_;
    dlog("health: forwarder did not answer its own test (" + std::to_string(failures_) + "/3)");
    if (failures_ < selfTestLimit) return true;
    dlog("health: forwarder wedged — reverting system DNS to automatic and restarting");
    PassDeadline revert(kRevertLimit);
    d_.applySystemDns(false);
    return false;
}

void runDaemon() {
    // The termination signals are taken by one thread of their own, where running networksetup
    // is safe; every other thread inherits the blocked mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    dlog("daemon start");
    std::thread([stops] {
        int sig = 0;
        while (sigwait(&stops, &sig) != 0) {
        }
        PassDeadline revert(kRevertLimit);
        applySystemDns(false);
        std::_Exit(0);
    }).detach();

    // Up to 64 worker threads: one malloc arena each would multiply the resident memory.
    mallopt(M_ARENA_MAX, 2);
    platform::setNoMainLoop();
    const Settings s = settings();
    static std::atomic<bool> listenerReady{false};
    static std::atomic<uint64_t> answered{0};
    static platform::UdpListener listener;
    auto& d = platform::dispatch();
    static std::shared_ptr<SlotGate> gate =
        SlotGate::make(kSlots, kSlotWait, d.concurrentQueue("qvdns.resolve", kSlots), d.serialQueue("qvdns.slots"));
    static auto reconcileQueue = d.serialQueue("qvdns.reconcile");
    // Queries being resolved, and the answers sent when the allocator last handed memory back.
    static std::atomic<int> inFlight{0};
    static std::atomic<uint64_t> answeredAtTrim{0};

    std::string error;
    if (!listener.bind("127.0.0.1", s.listenPort, error)) {
        dlog("could not bind :" + std::to_string(s.listenPort) + " — " + error + " — leaving system DNS automatic");
    } else {
        listenerReady = true;
        dlog("listening on 127.0.0.1:" + std::to_string(listener.port()));
        listener.start(
            [](std::string query, const platform::UdpPeer& peer) {
                if (query.empty()) return;
                platform::Task work = [query = std::move(query), peer] {
                    inFlight.fetch_add(1, std::memory_order_relaxed);
                    if (auto answer = resolve(query, readState()))
                        if (listener.send(peer, *answer)) answered.fetch_add(1, std::memory_order_relaxed);
                    // The last query of a burst: what the exchanges freed goes back to the system
                    // now (off the query path), not on a later quiet pass, so that the freed but
                    // kept pages of 64 exchanges do not outlast the burst.
                    if (inFlight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                        const uint64_t count = answered.load(std::memory_order_relaxed);
                        uint64_t last = answeredAtTrim.load(std::memory_order_relaxed);
                        if (count - last >= kSlots && answeredAtTrim.compare_exchange_strong(last, count)) {
                            reconcileQueue->async([] { malloc_trim(0); });
                            // Again once the burst's threads have left and handed their
                            // allocator caches back.
                            reconcileQueue->after(kThreadsGoneAfter, [] { malloc_trim(0); });
                        }
                    }
                };
                // The receiving thread resolves the query itself while another takes over
                // receiving: no hand-off to a worker on the path of a query.
                if (!gate->runHere(work)) gate->submit(std::move(work));
            },
            [](const std::string& err) {
                listenerReady = false;
                dlog("listener failed: " + err + " — DNS will revert to automatic");
            },
            // One more than the slots, so one thread is always free to receive.
            kSlots + 1,
            // Junk never takes a slot, a thread or an exchange.
            [](std::string_view datagram) { return isQuery(datagram); }, maxQuerySize);
    }

    static Reconciler reconciler(realReconcileDeps([] { return listenerReady.load(); },
                                                   [] { return answered.load(std::memory_order_relaxed); }));
    static std::function<void()> step = [] {
        relaunchIfBinaryUpdated("forwarder");
        if (!reconciler.pass()) std::_Exit(0);
        // After a burst of queries the allocator keeps what the exchanges and the idle threads
        // (which leave some seconds later) freed: for half a minute after a burst, each quiet pass
        // hands it back to the system.
        static uint64_t answeredBefore = 0;
        static double burstAt = -1e300;
        const uint64_t count = answered.load(std::memory_order_relaxed);
        const double now = platform::clock().uptime();
        if (count - answeredBefore >= kSlots || gate->waiting() > 0) burstAt = now;
        answeredBefore = count;
        if (now - burstAt < kTrimWindow && gate->running() == 0 && gate->waiting() == 0) malloc_trim(0);
        reconcileQueue->after(kReconcilePause, step);
    };
    reconcileQueue->async(step);

    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

} // namespace MacDnsProxy
