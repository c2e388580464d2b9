// Resident memory of the DNS forwarder before, during and after 1,000 queries in flight at once.
// The forwarder (qvagent-staff --dns-proxy) runs under a temp root on a loopback port; its
// DNS-over-HTTPS server answers each query only after `hold` seconds, so 64 queries are being
// resolved and the rest wait for a slot. Prints VmRSS/VmHWM, private memory (kB) and the thread count.
//
//   bench_dns_memory [build-dir] [hold-seconds]
#include "support/TempDir.h"
#include "support/TestDohServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
using namespace std::chrono_literals;

namespace {

std::string readAll(const std::string& file) {
    std::ifstream f(file);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

long field(pid_t pid, const char* name) {
    std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(std::string(name) + ":", 0) == 0) return std::atol(line.c_str() + std::strlen(name) + 1);
    return -1;
}

// Resident kB of the [heap] mapping and of the other anonymous mappings (arenas, stacks).
std::pair<long, long> heapAndOther(pid_t pid) {
    std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line;
    long heap = 0, other = 0;
    int kind = 0;  // 1 heap, 2 other anonymous, 0 file
    while (std::getline(in, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream f(line);
            std::string range, perms, offset, dev, inode, name;
            f >> range >> perms >> offset >> dev >> inode;
            std::getline(f, name);
            kind = name.find("[heap]") != std::string::npos ? 1 : inode == "0" ? 2 : 0;
        } else if (line.rfind("Rss:", 0) == 0) {
            const long kb = std::atol(line.c_str() + 4);
            if (kind == 1) heap += kb;
            if (kind == 2) other += kb;
        }
    }
    return {heap, other};
}

// Private_Clean + Private_Dirty (kB): what the process costs beside what it shares.
long privateKb(pid_t pid) {
    std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    long total = 0;
    while (std::getline(in, line))
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
            total += std::atol(line.c_str() + line.find(':') + 1);
    return total;
}

void report(pid_t pid, const char* when) {
    const auto [heap, other] = heapAndOther(pid);
    std::printf("%-30s heap %6ld kB, other anonymous %6ld kB, private %6ld kB\n", "", heap, other, privateKb(pid));
    std::printf("%-30s VmRSS %6ld kB (anonymous %6ld, files %6ld)  VmHWM %6ld kB  threads %3ld\n", when,
                field(pid, "VmRSS"), field(pid, "RssAnon"), field(pid, "RssFile"), field(pid, "VmHWM"),
                field(pid, "Threads"));
    std::fflush(stdout);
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

int udpSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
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

// Sends `count` queries spread over 10 sockets and collects answers for `seconds`.
int burst(int port, int count, double seconds) {
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) fds.push_back(udpSocket(port));
    for (int i = 0; i < count; ++i) {
        const std::string q = query("q" + std::to_string(i) + ".bench.test", static_cast<uint16_t>(i));
        ::send(fds[i % 10], q.data(), q.size(), 0);
    }
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(p.data(), p.size(), 100) <= 0) continue;
        for (auto& e : p)
            if (e.revents & POLLIN) {
                char buf[4096];
                while (::recv(e.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answered;
            }
    }
    for (int fd : fds) ::close(fd);
    return answered;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // the DoH server writes to connections the forwarder gave up
    const std::string build = argc > 1 ? argv[1] : QV_BINARY_DIR;
    const double hold = argc > 2 ? std::atof(argv[2]) : 1.0;
    TempDir dir("qv-dns-memory");
    const std::string root = dir.file("root"), tools = dir.file("tools");
    const std::string base = root + "/Library/Application Support/Quorvell/qvdns";
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(tools + "/usr/sbin");
    std::ofstream(tools + "/usr/sbin/networksetup")
        << "#!/bin/sh\n[ \"$1\" = -listallnetworkservices ] && echo 'An asterisk (*) denotes that a network service is "
           "disabled.'\nexit 0\n";
    ::chmod((tools + "/usr/sbin/networksetup").c_str(), 0755);

    qvtest::TestCa ca;
    ca.writePem(dir.file("ca.pem"));
    qvtest::FakeDnsServer plain("10.2.2.2");
    qvtest::TestDohServer doh(ca.issue({"doh.bench.test"}), [hold](const std::string& q) {
        std::this_thread::sleep_for(std::chrono::duration<double>(hold));
        return qvtest::dnsAnswer(q, "10.1.1.1");
    });
    std::ofstream(base + "/state.json") << "{\"on\":true,\"doh_url\":\"https://doh.bench.test:" << doh.port()
                                        << "/dns-query\",\"resolver_ip\":\"127.0.0.1\"}";
    const int port = freeUdpPort();

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QV_ROOT=" + root);
    env.push_back("HOME=" + dir.file("home"));
    env.push_back("TMPDIR=" + dir.path());
    env.push_back("QV_TOOL_ROOT=" + tools);
    env.push_back("QV_DNS_PORT=" + std::to_string(port));
    env.push_back("QV_DNS_FALLBACK=127.0.0.1:" + std::to_string(plain.port()));
    env.push_back("QV_DNS_EXTRA_CA=" + dir.file("ca.pem"));
    env.push_back("QV_DNS_SELFTEST_NAME=selftest.bench.test");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = build + "/qvagent-staff", flag = "--dns-proxy";
    char* args[] = {exe.data(), flag.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args, envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", exe.c_str());
        return 1;
    }
    std::this_thread::sleep_for(1s);
    std::printf("DNS forwarder memory, 1,000 queries in flight, DoH answers after %.1f s\n", hold);
    std::printf("warm-up: %d of 20 answered\n", burst(port, 20, hold + 1));
    report(pid, "idle after warm-up");
    for (int round = 1; round <= 2; ++round) {
        const int answered = burst(port, 1000, hold * 2 + 6);
        std::printf("load %d: %d of 1000 answered (64 at a time; a query waits at most 3 s for a slot)\n", round,
                    answered);
        report(pid, "just after the load");
        for (int s : {5, 15, 30}) {
            std::this_thread::sleep_for(std::chrono::seconds(s == 5 ? 5 : s == 15 ? 10 : 15));
            report(pid, ("idle " + std::to_string(s) + " s after the load").c_str());
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 0;
}
