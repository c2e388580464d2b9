#pragma once
// Two network namespaces made by the test and joined by a veth pair: "a" plays the Mac
// (10.98.0.2) and "b" the VPN server (10.98.0.1) with a wireguard-go peer (10.99.0.1). Each
// namespace sees its own /run/wireguard (a folder of the test bound over it), so tests running
// at the same time never share the tunnels' control sockets. The reconcile script runs in "a"
// under the job runner, with the Debian tools placed in the VPN folder's bin/ as the install
// would, and a `date` there that answers the job runner's virtual time for `date +%s`.
#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "policies/MacVpn.h"
#include "support/JobRunner.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vpne2e {

inline platform::CommandResult run(const std::vector<std::string>& argv, double timeout = 20) {
    platform::Command c;
    c.path = argv[0];
    c.args.assign(argv.begin() + 1, argv.end());
    c.timeout = timeout;
    return platform::makeRealCommandRunner()->run(c);
}

inline std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

inline bool canRunTunnels() {
    if (::geteuid() != 0) return false;
    for (const char* p : {"/usr/bin/wg", "/usr/bin/wg-quick", "/usr/bin/wireguard-go", "/usr/bin/nc", "/dev/net/tun"})
        if (::access(p, F_OK) != 0) return false;
    return run({"/usr/sbin/ip", "netns", "list"}).exit == 0;
}

inline const char* kFakeDate = R"SH(#!/bin/sh
if [ "$1" = "+%s" ] && [ -n "$QV_FAKE_NOW" ]; then echo "$QV_FAKE_NOW"; else exec /bin/date "$@"; fi
)SH";

class Netns {
public:
    // `base`: the VPN folder on this machine (made here with its bin/).
    explicit Netns(const std::string& base) : base_(base) {
        const std::string tag = "qv" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
        a_ = tag + "a";
        b_ = tag + "b";
        ::mkdir("/run/wireguard", 0700);
        runA_ = dir_.file("run-a");
        runB_ = dir_.file("run-b");
        ::mkdir(runA_.c_str(), 0700);
        ::mkdir(runB_.c_str(), 0700);
        ok_ = sh(std::string("set -e\n") + "ip netns add " + a_ + "\nip netns add " + b_ + "\n" +
                 "ip -n " + a_ + " link add eth0 type veth peer name eth0 netns " + b_ + "\n" +
                 "ip -n " + a_ + " addr add 10.98.0.2/24 dev eth0\nip -n " + b_ + " addr add 10.98.0.1/24 dev eth0\n" +
                 "for n in " + a_ + " " + b_ + "; do ip -n $n link set lo up; ip -n $n link set eth0 up; done\n");
        // The peer's keys and the Mac's.
        peerKey_ = trim(run({"/usr/bin/wg", "genkey"}).out);
        macKey_ = trim(run({"/usr/bin/wg", "genkey"}).out);
        peerPub_ = pub(peerKey_);
        macPub_ = pub(macKey_);
        // The tools, as the install places them.
        ::mkdir(base_.c_str(), 0755);
        ::mkdir((base_ + "/bin").c_str(), 0755);
        for (const char* t : {"wg", "wg-quick", "wireguard-go"})
            ::symlink((std::string("/usr/bin/") + t).c_str(), (base_ + "/bin/" + t).c_str());
        ::symlink("/bin/bash", (base_ + "/bin/bash").c_str());
        std::ofstream(base_ + "/bin/date") << kFakeDate;
        ::chmod((base_ + "/bin/date").c_str(), 0755);
    }
    ~Netns() {
        for (const auto& ns : {a_, b_}) {
            std::istringstream pids(run({"/usr/sbin/ip", "netns", "pids", ns}).out);
            for (int pid; pids >> pid;)
                if (pid > 1) ::kill(pid, SIGKILL);
            run({"/usr/sbin/ip", "netns", "del", ns});
        }
    }
    bool ok() const { return ok_; }

    // argv run inside namespace "a" (or "b") with its own /run/wireguard.
    std::vector<std::string> in(bool mac, std::vector<std::string> argv) const {
        std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", mac ? a_ : b_, "/bin/sh", "-c",
                                         "mount --bind \"$0\" /run/wireguard && exec \"$@\"", mac ? runA_ : runB_};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    platform::CommandResult shIn(bool mac, const std::string& script) const {
        return run(in(mac, {"/bin/sh", "-c", script}));
    }

    // The server's end: wireguard-go with the Mac as its one peer.
    bool startPeer() {
        std::ofstream(dir_.file("peer.key")) << peerKey_ << "\n";
        const auto r = shIn(false, "set -e\nwireguard-go qvpeer\nwg set qvpeer listen-port 51820 private-key " +
                                       dir_.file("peer.key") + " peer " + macPub_ +
                                       " allowed-ips 10.99.0.2/32\nip addr add 10.99.0.1/32 dev qvpeer\n"
                                       "ip link set qvpeer up\nip route add 10.99.0.2/32 dev qvpeer\n");
        if (r.exit != 0) ADD_FAILURE() << "peer: " << r.out << r.err;
        return r.exit == 0;
    }
    void stopPeer() { shIn(false, "ip link del qvpeer"); }

    std::string clientConfig(const std::string& extra = "") const {
        return "[Interface]\nPrivateKey = " + macKey_ + "\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = " + peerPub_ +
               "\nAllowedIPs = 10.99.0.1/32\nEndpoint = 10.98.0.1:51820\nPersistentKeepalive = 1\n" + extra;
    }

    bool tunnelExists() const { return shIn(true, "ip link show dev qvvpn").exit == 0; }
    int64_t latestHandshake() const {
        const auto r = shIn(true, "wg show qvvpn latest-handshakes");
        std::istringstream in(r.out);
        std::string key;
        int64_t hs = 0;
        in >> key >> hs;
        return hs;
    }
    // Waits (real time, bounded) for the first handshake.
    bool waitForHandshake(double seconds = 15) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (latestHandshake() > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The job runner options for the reconcile script in namespace "a". The script's `date +%s`
    // follows virtual time from the real time at which the runner was made.
    JobRunner::Options job() const {
        JobRunner::Options o;
        o.argv = in(true, {"/bin/sh", base_ + "/reconcile.sh"});
        o.watchPaths = {base_ + "/state", base_ + "/qvvpn.conf"};
        o.stderrPath = base_ + "/daemon.log";
        const double realStart = static_cast<double>(std::time(nullptr));
        const double virtualStart = platform::clock().now();
        o.environment = [realStart, virtualStart] {
            const auto now = static_cast<int64_t>(realStart + (platform::clock().now() - virtualStart));
            return std::map<std::string, std::string>{{"QV_FAKE_NOW", std::to_string(now)}};
        };
        return o;
    }

    const std::string& a() const { return a_; }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    bool sh(const std::string& script) {
        const auto r = run({"/bin/sh", "-c", script});
        if (r.exit != 0) ADD_FAILURE() << "netns set-up: " << r.err;
        return r.exit == 0;
    }
    std::string pub(const std::string& key) {
        platform::Command c;
        c.path = "/usr/bin/wg";
        c.args = {"pubkey"};
        c.stdinText = key + "\n";
        return trim(platform::makeRealCommandRunner()->run(c).out);
    }

    TempDir dir_;
    std::string base_, a_, b_, runA_, runB_;
    std::string peerKey_, macKey_, peerPub_, macPub_;
    bool ok_ = false;
};

inline std::string readText(const std::string& path) {
    std::string s;
    platform::readFile(path, s);
    return s;
}
inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}
inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

} // namespace vpne2e
