// The forwarder daemon's and the guard's decisions, and the macOS tools they run.
#include "DnsProxyTestUtil.h"
#include "main/Kind.h"
#include "platform/Crypto.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace MacDnsProxy;
using namespace dnstest;

namespace {

const std::vector<std::string> kList = {"/usr/sbin/networksetup", "-listallnetworkservices"};

// Records what the loop asked of the system.
struct World {
    bool listener = true;
    Config cfg{true, "https://doh.example/q", "", ""};
    bool pinned = false;
    std::vector<bool> applied;
    std::deque<bool> selfTests;  // answers, in order; empty: answered
    int selfTestCalls = 0;
    std::string rootCa;
    std::vector<std::string> trusted;
    bool trustWorks = true;
    double now = 1000;
    int kicks = 0;
    uint64_t answered = 0;  // answers the forwarder sent so far
    int alive = 0;
    bool forwarderAlive = false;

    ReconcileDeps reconcile() {
        ReconcileDeps d;
        d.listenerReady = [this] { return listener; };
        d.readState = [this] { return cfg; };
        d.systemDnsIsLoopback = [this] { return pinned; };
        d.applySystemDns = [this](bool on) {
            applied.push_back(on);
            pinned = on;
        };
        d.selfTestAnswers = [this] { return answer(); };
        d.rootCa = [this] { return rootCa; };
        d.trustCaAsRoot = [this](const std::string& der) {
            trusted.push_back(der);
            return trustWorks;
        };
        d.now = [this] { return now; };
        d.answered = [this] { return answered; };
        d.alive = [this] { ++alive; };
        return d;
    }
    GuardDeps guard() {
        GuardDeps d;
        d.readState = [this] { return cfg; };
        d.selfTestAnswers = [this] { return answer(); };
        d.systemDnsIsLoopback = [this] { return pinned; };
        d.applySystemDns = [this](bool on) {
            applied.push_back(on);
            pinned = on;
        };
        d.kick = [this] { ++kicks; };
        d.now = [this] { return now; };
        d.forwarderAlive = [this] { return forwarderAlive; };
        return d;
    }
    bool answer() {
        ++selfTestCalls;
        if (selfTests.empty()) return true;
        bool a = selfTests.front();
        selfTests.pop_front();
        return a;
    }
};

class Daemon : public ::testing::Test {
protected:
    void SetUp() override { makeBase(); }
    PlatformSandbox sb;
    World w;
};

TEST_F(Daemon, PinsWhileEnforcingAndRevertsWhenTheListenerFails) {
    Reconciler r(w.reconcile());
    EXPECT_TRUE(r.pass());
    EXPECT_EQ(w.applied, std::vector<bool>{true});
    EXPECT_TRUE(r.pass());
    EXPECT_EQ(w.applied.size(), 1u) << "already pinned";

    w.listener = false;
    w.selfTests = {false, false, false, false};
    const int before = w.selfTestCalls;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.pass()) << "not enforcing: never exits by itself";
    EXPECT_EQ(w.applied, (std::vector<bool>{true, false}));
    EXPECT_EQ(w.selfTestCalls, before) << "no self-test while not enforcing";
    EXPECT_NE(logText().find("reconcile: DNS pinned at 127.0.0.1 but not healthily enforcing — reverting to automatic"),
              std::string::npos);
}

TEST_F(Daemon, ExitsOnlyOnTheThirdUnansweredSelfTestInARow) {
    Reconciler r(w.reconcile());
    w.selfTests = {false, false, true, false, false, false};
    EXPECT_TRUE(r.pass());
    EXPECT_TRUE(r.pass());
    EXPECT_TRUE(r.pass());
    EXPECT_EQ(r.selfTestFailures(), 0);
    EXPECT_TRUE(r.pass());
    EXPECT_TRUE(r.pass());
    EXPECT_FALSE(r.pass());
    EXPECT_EQ(w.applied.back(), false) << "DNS set back before the exit";
    const std::string log = logText();
    EXPECT_NE(log.find("health: forwarder did not answer its own test (2/3)"), std::string::npos);
    EXPECT_NE(log.find("health: forwarder wedged — reverting system DNS to automatic and restarting"), std::string::npos);
}

TEST_F(Daemon, LoadIsNeverReadAsAWedgedForwarder) {
    Reconciler r(w.reconcile());
    // Its own test query crowded out, but answers going to others: alive, count reset.
    w.selfTests = {false, false, false, false, false, false, false};
    for (int i = 0; i < 5; ++i) {
        w.answered += 100;
        EXPECT_TRUE(r.pass()) << i;
        EXPECT_EQ(r.selfTestFailures(), 0);
    }
    EXPECT_EQ(w.alive, 5) << "each healthy pass leaves a sign of life for the guard";
    // Nothing answered at all: wedged after three passes.
    EXPECT_TRUE(r.pass());
    EXPECT_TRUE(r.pass());
    w.selfTests = {false};
    EXPECT_FALSE(r.pass());
    EXPECT_EQ(w.alive, 5);
    EXPECT_EQ(w.applied.back(), false);
}

TEST_F(Daemon, TrustsTheRootOnlyCertificateOnceAndRetriesAfterFiveMinutes) {
    Reconciler r(w.reconcile());
    w.cfg.ca = platform::crypto::base64Encode("user-planted");  // never looked at
    w.rootCa = "QV9x\n";  // not strict Base64: skipped without touching the time stamp
    r.pass();
    EXPECT_TRUE(w.trusted.empty());

    w.rootCa = platform::crypto::base64Encode("cert-1");
    r.pass();
    ASSERT_EQ(w.trusted, std::vector<std::string>{"cert-1"});
    w.now += 400;
    r.pass();
    EXPECT_EQ(w.trusted.size(), 1u) << "already trusted";

    w.rootCa = platform::crypto::base64Encode("cert-2");
    w.now += 100;
    r.pass();
    EXPECT_EQ(w.trusted.size(), 2u) << "more than 300 s since the last attempt";
    w.rootCa = platform::crypto::base64Encode("cert-3");
    w.trustWorks = false;
    w.now += 100;
    r.pass();
    EXPECT_EQ(w.trusted.size(), 2u) << "within 300 s of the last attempt";
    w.now += 201;
    r.pass();
    w.now += 301;
    r.pass();
    EXPECT_EQ(w.trusted, (std::vector<std::string>{"cert-1", "cert-2", "cert-3", "cert-3"})) << "failures retried";
}

TEST_F(Daemon, RootOnlyCertificateFile) {
    const std::string b64 = platform::crypto::base64Encode("der");
    put(caPath(), b64 + "\n");
    ::chmod(local(base()).c_str(), 0755);
    ::chmod(local(caPath()).c_str(), 0644);
    EXPECT_EQ(rootOnlyCa(), b64);

    ::chmod(local(caPath()).c_str(), 0666);
    EXPECT_EQ(rootOnlyCa(), "") << "writable by others";
    ::chmod(local(caPath()).c_str(), 0644);
    ::chmod(local(base()).c_str(), 0777);
    EXPECT_EQ(rootOnlyCa(), "") << "folder writable by others";
    ::chmod(local(base()).c_str(), 0755);
    // Every folder up to "/" counts: one that others may write lets them swap what lies below.
    for (const std::string& folder : {std::string("/Library/Application Support"), std::string("/Library")}) {
        ::chmod(local(folder).c_str(), 0775);
        EXPECT_EQ(rootOnlyCa(), "") << folder << " writable by its group";
        ::chmod(local(folder).c_str(), 0757);
        EXPECT_EQ(rootOnlyCa(), "") << folder << " writable by others";
        ::chmod(local(folder).c_str(), 0755);
    }
    EXPECT_EQ(rootOnlyCa(), b64);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(local("/Library").c_str(), 501, 20), 0);
        EXPECT_EQ(rootOnlyCa(), "") << "a folder of another user on the way";
        ASSERT_EQ(::chown(local("/Library").c_str(), 0, 0), 0);
    }
    ::unlink(local(caPath()).c_str());
    put(base() + "/elsewhere", b64);
    ASSERT_EQ(::symlink(local(base() + "/elsewhere").c_str(), local(caPath()).c_str()), 0);
    EXPECT_EQ(rootOnlyCa(), "") << "links are not followed";
    if (::geteuid() == 0) {
        ::unlink(local(caPath()).c_str());
        put(caPath(), b64);
        ASSERT_EQ(::chown(local(caPath()).c_str(), 501, 20), 0);
        EXPECT_EQ(rootOnlyCa(), "") << "owned by a user";
    }
}

TEST_F(Daemon, SwitchesEveryEnabledServiceByName) {
    qvtest::ScopedRunner runner;
    runner->on(kList, qvtest::ok(qvtest::fixture("networksetup/listallnetworkservices.txt")));
    runner->on({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}, qvtest::ok(qvtest::fixture("networksetup/getdnsservers-none.txt")));
    runner->on({"/usr/sbin/networksetup", "-getdnsservers", "USB 10/100/1000 LAN"},
               qvtest::ok(qvtest::fixture("networksetup/getdnsservers-mixed.txt")));
    for (const char* svc : {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"})
        for (const char* v : {"127.0.0.1", "empty"}) runner->on({"/usr/sbin/networksetup", "-setdnsservers", svc, v}, qvtest::ok());

    EXPECT_TRUE(systemDnsIsLoopback()) << "127.0.0.1 among others counts as pinned";
    applySystemDns(true);
    applySystemDns(false);
    std::vector<std::string> set;
    for (const auto& c : runner->callsTo("/usr/sbin/networksetup")) {
        EXPECT_GT(c.timeout, 0);
        if (c.args[0] == "-setdnsservers") set.push_back(c.args[1] + "=" + c.args[2]);
    }
    EXPECT_EQ(set, (std::vector<std::string>{"Wi-Fi=127.0.0.1", "USB 10/100/1000 LAN=127.0.0.1",
                                             "Thunderbolt Bridge=127.0.0.1", "Wi-Fi=empty", "USB 10/100/1000 LAN=empty",
                                             "Thunderbolt Bridge=empty"}));
    const std::string log = logText();
    EXPECT_NE(log.find("system DNS -> 127.0.0.1 (forwarder only) on 3 service(s)"), std::string::npos);
    EXPECT_NE(log.find("system DNS -> automatic on 3 service(s)"), std::string::npos);
}

TEST_F(Daemon, MissingNetworksetupFindsNoServices) {
    qvtest::ScopedRunner runner;
    runner->on(kList, qvtest::failed(-1, "Could not start /usr/sbin/networksetup: No such file or directory"));
    EXPECT_FALSE(systemDnsIsLoopback());
    applySystemDns(true);
    EXPECT_NE(logText().find("on 0 service(s)"), std::string::npos);
}

// A runner for calls whose arguments hold a random temporary path.
struct LambdaRunner : platform::CommandRunner {
    std::function<platform::CommandResult(const platform::Command&)> fn;
    platform::CommandResult run(const platform::Command& c) override { return fn(c); }
};

TEST_F(Daemon, TrustRunsSecurityOnATemporaryFileThatIsRemoved) {
    auto runner = std::make_shared<LambdaRunner>();
    std::vector<std::string> argv;
    std::string bytes;
    double timeout = 0;
    int rc = 0;
    runner->fn = [&](const platform::Command& c) {
        argv = c.args;
        argv.insert(argv.begin(), c.path);
        timeout = c.timeout;
        std::ifstream f(c.args.back(), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        bytes = s.str();
        return rc == 0 ? qvtest::ok() : qvtest::failed(rc, "SecTrustSettingsSetTrustSettings: The authorization was denied.");
    };
    auto previous = platform::setCommandRunner(runner);

    EXPECT_TRUE(trustCaAsRoot(std::string("\x30\x82" "der", 5)));
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
              (std::vector<std::string>{"/usr/bin/security", "add-trusted-cert", "-d", "-r", "trustRoot", "-k",
                                        "/Library/Keychains/System.keychain"}));
    EXPECT_NE(argv.back().find("/qvdns-ca-"), std::string::npos);
    EXPECT_EQ(bytes, std::string("\x30\x82" "der", 5));
    EXPECT_GT(timeout, 0) << "every child has a time-out";
    EXPECT_FALSE(std::ifstream(argv.back()).good()) << "temporary file removed";

    rc = 1;
    EXPECT_FALSE(trustCaAsRoot("der"));
    EXPECT_FALSE(std::ifstream(argv.back()).good());
    EXPECT_NE(logText().find("CA trust: add-trusted-cert failed rc=1 SecTrustSettingsSetTrustSettings"), std::string::npos);
    platform::setCommandRunner(previous);
}

TEST_F(Daemon, BundleVersionOfTheRunningBuild) {
    const std::string app = sb.tempDir() + "/Agent.app/Contents";
    platform::makeDirs(app + "/MacOS", 0755);
    auto plist = [&](const std::string& v) {
        std::ofstream(app + "/Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                              "<key>CFBundleShortVersionString</key><string>" << v << "</string></dict></plist>\n";
    };
    plist("9.0.1");
    EXPECT_EQ(updatedBundleVersion(app + "/MacOS/agent"), "9.0.1");
    plist(std::string(Kind::version));
    EXPECT_EQ(updatedBundleVersion(app + "/MacOS/agent"), "");
    plist("");
    EXPECT_EQ(updatedBundleVersion(app + "/MacOS/agent"), "");
    EXPECT_EQ(updatedBundleVersion(sb.tempDir() + "/agent"), "") << "not inside a bundle";
}

// A tool that hangs takes the time left in the pass, never more: with networksetup hanging, a
// pass still ends within its one deadline, and the next pass tries again with a deadline of its own.
TEST_F(Daemon, HungToolsShareOnePassDeadline) {
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    put(statePath(), R"({"on":true,"doh_url":"https://doh.example/q"})");
    double deadline = 0;
    auto within = [&](const platform::Command& c) {
        EXPECT_GT(c.timeout, 0);
        EXPECT_LE(c.timeout, deadline - vt.uptime() + 1e-9) << "more than the pass had left";
    };
    runner->on(kList, [&](const platform::Command& c) {
        within(c);
        vt.clock().advance(0.5);
        return qvtest::ok(qvtest::fixture("networksetup/listallnetworkservices.txt"));
    });
    runner->on({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}, [&](const platform::Command& c) {
        within(c);
        return qvtest::ok("127.0.0.1\n");
    });
    for (const char* svc : {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"})
        runner->on({"/usr/sbin/networksetup", "-setdnsservers", svc, "empty"}, [&](const platform::Command& c) {
            within(c);
            vt.clock().advance(c.timeout);  // hangs until the runner gives up on it
            return qvtest::timedOut();
        });
    Reconciler r(realReconcileDeps([] { return false; }));  // the listener died: revert
    for (int pass = 0; pass < 2; ++pass) {
        const double start = vt.uptime();
        deadline = start + Reconciler::passLimit;
        const size_t before = runner->calls().size();
        EXPECT_TRUE(r.pass());
        EXPECT_LE(vt.uptime() - start, Reconciler::passLimit + 1e-6) << pass;
        EXPECT_GT(runner->calls().size(), before + 2) << "each pass tries the revert again";
    }
}

// ---- guard ----

TEST_F(Daemon, GuardKicksAtMostOncePerMinute) {
    Guard g(w.guard());
    w.selfTests = {false, false, false, false, false};
    g.pass();
    EXPECT_EQ(w.kicks, 1) << "the first kick comes at once";
    w.now += 15;
    g.pass();
    EXPECT_EQ(w.kicks, 1);
    w.now += 46;
    g.pass();
    EXPECT_EQ(w.kicks, 2);
    EXPECT_NE(logText().find("guard: forwarder on but not answering — ensuring it is loaded + running"), std::string::npos);
}

TEST_F(Daemon, GuardRevertsOnTheSecondPinnedSilentPassEvenWhenOff) {
    Guard g(w.guard());
    w.cfg.on = false;
    w.pinned = true;
    w.selfTests = {false, false, false, true};
    g.pass();
    EXPECT_TRUE(w.applied.empty());
    EXPECT_TRUE(g.silentWhilePinned());
    g.pass();
    EXPECT_EQ(w.applied, std::vector<bool>{false});
    EXPECT_FALSE(g.silentWhilePinned());
    w.pinned = true;
    g.pass();
    EXPECT_EQ(w.applied.size(), 1u) << "a third one only sets the flag again";
    EXPECT_TRUE(g.silentWhilePinned());
    g.pass();
    EXPECT_FALSE(g.silentWhilePinned()) << "answered";
    EXPECT_EQ(w.kicks, 0) << "never kicks while off";
}

TEST_F(Daemon, GuardTakesTheForwardersSignOfLifeForAnAnswer) {
    Guard g(w.guard());
    w.pinned = true;
    w.forwarderAlive = true;  // answering others, too busy for the guard's query
    w.selfTests = {false, false, false, false};
    for (int i = 0; i < 4; ++i, w.now += 15) g.pass();
    EXPECT_EQ(w.kicks, 0);
    EXPECT_TRUE(w.applied.empty());
    w.forwarderAlive = false;
    w.selfTests = {false, false};
    g.pass();
    g.pass();
    EXPECT_EQ(w.kicks, 1);
    EXPECT_EQ(w.applied, std::vector<bool>{false});
}

TEST_F(Daemon, SignOfLifeIsFreshRootOwnedAndNotALink) {
    EXPECT_FALSE(forwarderAlive(Guard::aliveWithin));
    touchAlive();
    EXPECT_TRUE(forwarderAlive(Guard::aliveWithin));
    const std::string file = local(alivePath());
    struct timespec old[2] = {{0, UTIME_OMIT}, {0, 0}};
    ::clock_gettime(CLOCK_REALTIME, &old[1]);
    old[1].tv_sec -= 30;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_FALSE(forwarderAlive(Guard::aliveWithin)) << "stale";
    touchAlive();
    EXPECT_TRUE(forwarderAlive(Guard::aliveWithin));
    ::chmod(file.c_str(), 0666);
    EXPECT_FALSE(forwarderAlive(Guard::aliveWithin)) << "writable by others";
    ::unlink(file.c_str());
    put(base() + "/other", "");
    ASSERT_EQ(::symlink(local(base() + "/other").c_str(), file.c_str()), 0);
    EXPECT_FALSE(forwarderAlive(Guard::aliveWithin)) << "a link";
}

TEST_F(Daemon, GuardKickRunsLaunchctl) {
    qvtest::ScopedRunner runner;
    const std::string plist = local(plistPath());
    runner->on({"/bin/launchctl", "enable", "system/com.quorvell.qvdns"}, qvtest::ok()).once();
    runner->on({"/bin/launchctl", "bootstrap", "system", plist}, qvtest::failed(5, "Bootstrap failed: 5")).once();
    runner->on({"/bin/launchctl", "kickstart", "-k", "system/com.quorvell.qvdns"}, qvtest::ok()).once();
    realGuardDeps().kick();
    EXPECT_EQ(runner->unusedOnceRules(), 0u);
    for (const auto& c : runner->calls()) EXPECT_GT(c.timeout, 0);
}

} // namespace
