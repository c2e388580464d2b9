// The built forwarder daemon under a temp root on a loopback port, between a test
// DNS-over-HTTPS server and a fake plain resolver, with stand-ins for the macOS tools.
#include "e2e/ChildEnvironment.h"
#include "e2e/ReadAll.h"
#include "support/Orphans.h"
#include "support/TempDir.h"
#include "support/TestDohServer.h"
#include "webfilter/MacDnsProxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const char* kNetworksetup = R"SH(#!/bin/sh
# Stand-in for networksetup: DNS servers per service kept as files beside the tools, and each
# call's first argument in "calls".
S="$(dirname "$0")/../../state"
f() { echo "$S/$(printf '%s' "$1" | tr '/ ' '__')"; }
echo "$1" >> "$S/calls"
case "$1" in
-listallnetworkservices)
  printf 'An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\nUSB 10/100/1000 LAN\n' ;;
-setdnsservers)
  svc="$2"; shift 2; echo "$*" > "$(f "$svc")" ;;
-getdnsservers)
  if [ -f "$(f "$2")" ] && [ "$(cat "$(f "$2")")" != empty ]; then tr ' ' '\n' < "$(f "$2")"; else echo "There aren't any DNS Servers set on $2."; fi ;;
esac
)SH";

const char* kSecurity = R"SH(#!/bin/sh
# Stand-in for security: records the call and the certificate it was given.
S="$(dirname "$0")/../../state"
for a; do f="$a"; done
cat "$f" >> "$S/trusted.der"
echo "$@" >> "$S/security.log"
)SH";

using qvtest::readAll;

void writeFile(const std::string& file, const std::string& text, mode_t mode = 0644) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

void mkdirs(const std::string& dir) {
    for (size_t p = 1; p != std::string::npos; p = dir.find('/', p + 1)) ::mkdir(dir.substr(0, p).c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
}

int freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Our own stub client: one query, one answer (or nothing within the time).
// The longest a client can wait is the slot wait, the DNS-over-HTTPS limit and the fallback's
// together (10 s); loaded machines and sanitizer builds get close to it.
std::string ask(int port, const std::string& query, int ms = 10000) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::send(fd, query.data(), query.size(), 0);
    pollfd p{fd, POLLIN, 0};
    std::string out;
    if (::poll(&p, 1, ms) == 1) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Until `done` holds. The bound is far past what a busy machine takes to get there: only a run
// that never does reaches it.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = 60000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class ForwarderE2E : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.file("root");
        tools = dir.file("tools");
        state = tools + "/state";
        base = root + "/Library/Application Support/Quorvell/qvdns";
        mkdirs(base);
        mkdirs(tools + "/usr/sbin");
        mkdirs(tools + "/usr/bin");
        mkdirs(state);
        writeFile(tools + "/usr/sbin/networksetup", kNetworksetup, 0755);
        writeFile(tools + "/usr/bin/security", kSecurity, 0755);
        ca.writePem(dir.file("ca.pem"));
        port = freeUdpPort();
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // A tool the daemon was running when it was killed (its own process group) goes too.
        orphans.end();
    }

    void setState(bool on, int dohPort, const std::string& resolverIp = "127.0.0.1") {
        writeFile(base + "/state.json", std::string("{\"on\":") + (on ? "true" : "false") +
                                             ",\"doh_url\":\"https://doh.test:" + std::to_string(dohPort) +
                                             "/dns-query\",\"resolver_ip\":\"" + resolverIp + "\"}");
    }

    void start(const std::string& role = "--dns-proxy") {
        const std::string exe = QV_BINARY_DIR "/qvagent-staff";
        qvtest::ChildEnvironment env;
        env["QV_ROOT"] = root;
        env["HOME"] = dir.file("home");
        env["TMPDIR"] = dir.path();
        env["QV_TOOL_ROOT"] = tools;
        env["QV_DNS_PORT"] = std::to_string(port);
        env["QV_DNS_FALLBACK"] = "127.0.0.1:" + std::to_string(plain.port());
        env["QV_DNS_EXTRA_CA"] = dir.file("ca.pem");
        env["QV_DNS_SELFTEST_NAME"] = "selftest.test";
        std::string arg0 = exe, arg1 = role;
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, qvtest::SpawnAttributes().get(), argv, env.envp()), 0);
    }

    std::string wifiDns() { return readAll(state + "/Wi-Fi"); }
    // Reconcile passes begun so far: each one asks for the services once to see whether DNS is
    // pinned (a pass that changes DNS asks once more).
    int passesBegun() {
        const std::string calls = readAll(state + "/calls");
        int n = 0;
        for (size_t at = 0; (at = calls.find("-listallnetworkservices\n", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // Waits until a reconcile pass that began after this call has ended: the next one has begun
    // (or the daemon has ended, for the caller to see).
    bool aPassEnded() {
        const int before = passesBegun();
        return waitFor([&] { return passesBegun() >= before + 2 || !running(); });
    }
    bool pinned() { return readAll(state + "/USB_10_100_1000_LAN") == "127.0.0.1\n"; }
    bool running() { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    // A figure of /proc/<pid>/status, in kB.
    long status(const char* field) {
        std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(std::string(field) + ":", 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
        return -1;
    }
    std::string proxyLog() { return readAll(base + "/proxy.log"); }

    TempDir dir{"qv-dns-e2e"};
    std::string root, tools, state, base;
    int port = 0;
    pid_t pid = -1;
    qvtest::OrphanScope orphans;
    qvtest::TestCa ca;
    qvtest::FakeDnsServer plain{"10.2.2.2"};
    qvtest::TestDohServer doh{ca.issue({"doh.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.1.1.1"); }};
};

TEST_F(ForwarderE2E, AnswersThroughDohFallsBackAndRevertsOnSigterm) {
    setState(true, doh.port());
    start();
    ASSERT_TRUE(waitFor([&] { return readAll(state + "/USB_10_100_1000_LAN") == "127.0.0.1\n"; }))
        << "DNS pinned once the listener works\n" << proxyLog();
    EXPECT_EQ(wifiDns(), "127.0.0.1\n");
    EXPECT_FALSE(std::ifstream(state + "/*Bluetooth_PAN").good()) << "disabled services are left alone";

    // DoH answer, with the exact request on the wire.
    const std::string q = MacDnsProxy::dnsQuery("www.example.test", 0x4242);
    std::string answer = ask(port, q);
    ASSERT_FALSE(answer.empty()) << proxyLog();
    EXPECT_EQ(qvtest::dnsAddress(answer), "10.1.1.1");
    EXPECT_EQ(answer.substr(0, 2), "\x42\x42");
    bool seen = false;
    for (const auto& r : doh.requests())
        if (r.body == q) {
            seen = true;
            EXPECT_EQ(r.raw, "POST /dns-query HTTP/1.1\r\nHost: doh.test\r\nContent-Type: application/dns-message\r\n"
                             "Accept: application/dns-message\r\nContent-Length: " + std::to_string(q.size()) +
                                 "\r\nConnection: close\r\n\r\n" + q);
        }
    EXPECT_TRUE(seen);

    // dig, when this machine has it.
    if (::access("/usr/bin/dig", X_OK) == 0) {
        std::string cmd = "/usr/bin/dig @127.0.0.1 -p " + std::to_string(port) + " +short +tries=1 +time=3 dig.example.test A";
        FILE* f = ::popen(cmd.c_str(), "r");
        char buf[256] = {0};
        std::string out;
        while (f && std::fgets(buf, sizeof buf, f)) out += buf;
        if (f) ::pclose(f);
        EXPECT_EQ(out, "10.1.1.1\n");
    }

    // Filtering off: the fallback answers.
    setState(false, doh.port());
    EXPECT_EQ(qvtest::dnsAddress(ask(port, MacDnsProxy::dnsQuery("off.example.test", 7))), "10.2.2.2");

    // The DoH server's certificate names another host: fallback, and no request reached it.
    qvtest::TestDohServer wrong{ca.issue({"other.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.3.3.3"); }};
    setState(true, wrong.port());
    EXPECT_EQ(qvtest::dnsAddress(ask(port, MacDnsProxy::dnsQuery("wrong.example.test", 8))), "10.2.2.2");
    EXPECT_EQ(wrong.requestCount(), 0u);

    // A stopped DoH server: fallback.
    setState(true, doh.port());
    EXPECT_EQ(qvtest::dnsAddress(ask(port, MacDnsProxy::dnsQuery("again.example.test", 9))), "10.1.1.1");
    doh.stop();
    EXPECT_EQ(qvtest::dnsAddress(ask(port, MacDnsProxy::dnsQuery("stopped.example.test", 10))), "10.2.2.2");

#if QV_LAZY_LIBS
    // Having answered, through DoH and the fallback, the daemon still maps none of the libraries
    // the editions open on first call.
    const std::string maps = readAll("/proc/" + std::to_string(pid) + "/maps");
    ASSERT_NE(maps.find("libssl.so"), std::string::npos);
    for (const char* lib : {"libgstreamer-1.0.so", "libgstsdp-1.0.so", "libglib-2.0.so", "libgobject-2.0.so", "libX11.so",
                            "libXtst.so", "libturbojpeg.so", "libicuuc.so", "libicui18n.so", "libcurl.so", "libarchive.so",
                            "libplist-2.0.so", "libpcre2-8.so"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped";
#endif

    // SIGTERM: DNS back to automatic, exit 0.
    ASSERT_TRUE(waitFor([&] { return readAll(state + "/USB_10_100_1000_LAN") == "127.0.0.1\n"; }));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(wifiDns(), "empty\n");
    const std::string log = proxyLog();
    EXPECT_NE(log.find("] daemon start\n"), std::string::npos);
    EXPECT_NE(log.find("] listening on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(log.find("system DNS -> automatic on 2 service(s)"), std::string::npos);
}

TEST_F(ForwarderE2E, TrustsOnlyTheRootOnlyCertificateAndRevertsWhenTheListenerCannotBind) {
    // Another socket holds the port: no listener, DNS stays automatic, no self-test exit.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    writeFile(state + "/Wi-Fi", "127.0.0.1\n");  // left pinned by an earlier run
    setState(true, doh.port());
    // state.json carries a certificate the user could have planted; only ca.b64 counts.
    writeFile(base + "/state.json", "{\"on\":true,\"doh_url\":\"https://doh.test/dns-query\",\"ca\":\"dXNlcg==\"}");
    writeFile(base + "/ca.b64", "cm9vdA==\n");
    start();
    ASSERT_TRUE(waitFor([&] { return wifiDns() == "empty\n"; })) << proxyLog();
    ASSERT_TRUE(waitFor([&] { return !readAll(state + "/security.log").empty(); })) << proxyLog();
    const std::string security = readAll(state + "/security.log");
    EXPECT_EQ(security.find("add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain " + dir.path() + "/qvdns-ca-"), 0u)
        << security;
    EXPECT_EQ(std::count(security.begin(), security.end(), '\n'), 1);
    EXPECT_EQ(readAll(state + "/trusted.der"), "root") << "the root-only copy, never state.json's";
    EXPECT_NE(proxyLog().find("could not bind :" + std::to_string(port) + " — "), std::string::npos);
    ASSERT_TRUE(aPassEnded()) << proxyLog();
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
    ::close(holder);
}

// An unprivileged process floods the forwarder with junk datagrams at full speed while a client
// keeps asking real questions: the junk never takes a slot or an exchange, the client is
// answered, every self-test passes and DNS stays pinned. (Runs for 15 s: more reconcile passes
// fall inside the flood than the misses it takes to revert.)
TEST_F(ForwarderE2E, JunkFloodLeavesQueriesAnsweredAndFilteringOn) {
    setState(true, doh.port());
    start();
    ASSERT_TRUE(waitFor([&] { return pinned(); })) << proxyLog();
    ASSERT_FALSE(ask(port, MacDnsProxy::dnsQuery("warm.example.test", 1)).empty()) << proxyLog();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread attacker([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const std::string q = MacDnsProxy::dnsQuery("junk.example.test", 9);
        std::string answer = q;
        answer[2] = '\x81';  // QR set
        std::string twoQuestions = q;
        twoQuestions[5] = 2;
        const std::string junk[] = {std::string(1, 'x'), std::string(512, '\xff'), answer, twoQuestions,
                                    q.substr(0, 20), std::string(12, '\0')};
        uint64_t n = 0;
        while (!stop) {
            const std::string& d = junk[n % 6];
            if (::send(fd, d.data(), d.size(), 0) >= 0) ++n;
        }
        sent = n;
        ::close(fd);
    });
    const auto began = std::chrono::steady_clock::now();
    int asked = 0, answered = 0;
    for (uint16_t id = 100; std::chrono::steady_clock::now() - began < 15s; ++id) {
        ++asked;
        const std::string a = ask(port, MacDnsProxy::dnsQuery("good" + std::to_string(id) + ".example.test", id), 5000);
        // Through the filtering resolver or, should it be slow, the fallback: answered either way.
        const std::string address = qvtest::dnsAddress(a);
        if (address == "10.1.1.1" || address == "10.2.2.2") ++answered;
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    attacker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ info ] flood: %.0f junk datagrams/s for %.1f s; %d of %d good queries answered\n",
                double(sent) / seconds, seconds, answered, asked);

    EXPECT_GE(answered * 100, asked * 95);
    EXPECT_TRUE(running());
    EXPECT_TRUE(pinned()) << "no revert";
    const std::string log = proxyLog();
    EXPECT_EQ(log.find("did not answer its own test"), std::string::npos) << log;
    EXPECT_EQ(log.find("reverting"), std::string::npos) << log;
    // Nothing but well-formed questions went on to the filtering resolver.
    for (const auto& r : doh.requests()) EXPECT_EQ(r.body.size() >= 17 && !(r.body[2] & 0x80) && r.body[5] == 1, true);
    EXPECT_LT(doh.requestCount(), size_t(asked) + 20);
}

// The console user leaves a valid 64 MiB state.json: root never reads it, and goes on
// answering from the configuration it had.
TEST_F(ForwarderE2E, OversizedStateFileKeepsTheLastGoodConfiguration) {
    setState(true, doh.port());
    start();
    ASSERT_TRUE(waitFor([&] { return pinned(); })) << proxyLog();
    ASSERT_EQ(qvtest::dnsAddress(ask(port, MacDnsProxy::dnsQuery("before.example.test", 1))), "10.1.1.1");
    const long before = status("VmHWM");
    {
        std::ofstream big(base + "/state.json", std::ios::binary | std::ios::trunc);
        big << R"({"on":false,"doh_url":"https://other.test/q","pad":")";
        const std::string chunk(1 << 20, 'p');
        for (int i = 0; i < 64; ++i) big << chunk;
        big << R"("})";
    }
    // Answered, and through the filtering resolver of the last good configuration (the big file
    // says off, which would send every query to the fallback).
    const size_t dohBefore = doh.requestCount();
    int answered = 0, filtered = 0;
    for (uint16_t id = 0; id < 50; ++id) {
        const std::string address = qvtest::dnsAddress(ask(port, MacDnsProxy::dnsQuery("q" + std::to_string(id) + ".example.test", id)));
        if (!address.empty()) ++answered;
        if (address == "10.1.1.1") ++filtered;
    }
    EXPECT_EQ(answered, 50);
    EXPECT_GT(doh.requestCount(), dohBefore);
    std::printf("[ info ] 64 MiB state file: %d of 50 answered, %d through the filtering resolver\n", answered, filtered);
    ASSERT_TRUE(aPassEnded()) << proxyLog();  // a reconcile pass reads the file too
    EXPECT_TRUE(pinned());
    EXPECT_TRUE(running());
    const long after = status("VmHWM");
    std::printf("[ info ] peak resident memory %ld kB before the 64 MiB file, %ld kB after\n", before, after);
    EXPECT_LT(after - before, 64 * 1024) << "the file was never read whole";
}

// A SIGPIPE (a peer resetting a connection the daemon writes to) ends no role, from the very
// first moment: before the fix the guard died of one until its first child process ran.
TEST_F(ForwarderE2E, SigpipeEndsNoRole) {
    // A silent socket on the forwarder's port: the guard's self-test waits its whole 3 s.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    setState(true, doh.port());
    for (const char* role : {"--dns-guard", "--dns-proxy"}) {
        start(role);
        const std::string firstLine = std::string(role) == "--dns-guard" ? "] guard: start" : "] daemon start";
        ASSERT_TRUE(waitFor([&] { return proxyLog().find(firstLine) != std::string::npos; })) << role;
        // A SIGPIPE that kills ends the process as it is sent, before the KILL that follows.
        ::kill(pid, SIGPIPE);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        pid = -1;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << role << ": " << status;
    }
    ::close(holder);
}

} // namespace
