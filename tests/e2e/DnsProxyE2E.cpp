// The built forwarder daemon under a temp root on a loopback port, between a test
// DNS-over-HTTPS server and a fake plain resolver, with stand-ins for the macOS tools.
#include "support/TempDir.h"
#include "support/TestDohServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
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

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* kNetworksetup = R"SH(#!/bin/sh
# Stand-in for networksetup: DNS servers per service kept as files beside the tools.
S="$(dirname "$0")/../../state"
f() { echo "$S/$(printf '%s' "$1" | tr '/ ' '__')"; }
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

std::string readAll(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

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
std::string ask(int port, const std::string& query, int ms = 3000) {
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

std::string query(const std::string& name, uint16_t id) {
    std::string q;
    q += static_cast<char>(id >> 8);
    q += static_cast<char>(id & 0xFF);
    q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    size_t p = 0;
    while (p < name.size()) {
        size_t dot = name.find('.', p);
        if (dot == std::string::npos) dot = name.size();
        q += static_cast<char>(dot - p);
        q += name.substr(p, dot - p);
        p = dot + 1;
    }
    q += std::string("\x00\x00\x01\x00\x01", 5);
    return q;
}

template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit = 8000ms) {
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
    }

    void setState(bool on, int dohPort, const std::string& resolverIp = "127.0.0.1") {
        writeFile(base + "/state.json", std::string("{\"on\":") + (on ? "true" : "false") +
                                             ",\"doh_url\":\"https://doh.test:" + std::to_string(dohPort) +
                                             "/dns-query\",\"resolver_ip\":\"" + resolverIp + "\"}");
    }

    void start() {
        const std::string exe = QV_BINARY_DIR "/qvagent-staff";
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        }
        env["QV_ROOT"] = root;
        env["HOME"] = dir.file("home");
        env["TMPDIR"] = dir.path();
        env["QV_TOOL_ROOT"] = tools;
        env["QV_DNS_PORT"] = std::to_string(port);
        env["QV_DNS_FALLBACK"] = "127.0.0.1:" + std::to_string(plain.port());
        env["QV_DNS_EXTRA_CA"] = dir.file("ca.pem");
        env["QV_DNS_SELFTEST_NAME"] = "selftest.test";
        std::vector<std::string> kv;
        for (auto& [k, v] : env) kv.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : kv) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string arg0 = exe, arg1 = "--dns-proxy";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }

    std::string wifiDns() { return readAll(state + "/Wi-Fi"); }
    std::string proxyLog() { return readAll(base + "/proxy.log"); }

    TempDir dir{"qv-dns-e2e"};
    std::string root, tools, state, base;
    int port = 0;
    pid_t pid = -1;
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
    const std::string q = query("www.example.test", 0x4242);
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
    EXPECT_EQ(qvtest::dnsAddress(ask(port, query("off.example.test", 7))), "10.2.2.2");

    // The DoH server's certificate names another host: fallback, and no request reached it.
    qvtest::TestDohServer wrong{ca.issue({"other.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.3.3.3"); }};
    setState(true, wrong.port());
    EXPECT_EQ(qvtest::dnsAddress(ask(port, query("wrong.example.test", 8))), "10.2.2.2");
    EXPECT_EQ(wrong.requestCount(), 0u);

    // A stopped DoH server: fallback.
    setState(true, doh.port());
    EXPECT_EQ(qvtest::dnsAddress(ask(port, query("again.example.test", 9))), "10.1.1.1");
    doh.stop();
    EXPECT_EQ(qvtest::dnsAddress(ask(port, query("stopped.example.test", 10))), "10.2.2.2");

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
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
    ::close(holder);
}

} // namespace
