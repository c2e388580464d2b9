// The console reader against a loopback HTTPS console (self-signed) through the real curl.
#include "InventoryTestEnv.h"
#include "inventory/MacUnifi.h"
#include "platform/Paths.h"
#include "support/FakeUnifiConsole.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

using namespace invtest;
using qvtest::FakeUnifiConsole;

namespace {

class UnifiTest : public CollectorTest {
protected:
    std::string tmp;
    std::string previousTmp;
    void SetUp() override {
        tmp = sandbox.tempDir() + "/tmp";
        std::filesystem::create_directories(tmp);
        if (const char* t = std::getenv("TMPDIR")) previousTmp = t;
        ::setenv("TMPDIR", tmp.c_str(), 1);
        runner->onTool("/usr/bin/curl", qvtest::passThrough());
    }
    void TearDown() override {
        if (previousTmp.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", previousTmp.c_str(), 1);
    }
    nlohmann::json config(const FakeUnifiConsole& c, bool os, std::string password = "s3cr\"et\\-pw") {
        return {{"url", c.base() + "/"}, {"user", "localadmin"}, {"pass", password}, {"os", os}, {"siteName", ""},
                {"every", 600}, {"site", 4}};
    }
    bool tmpEmpty() { return std::filesystem::is_empty(tmp); }
};

TEST_F(UnifiTest, OsConsoleSignsInFirstTryAndReadsTheSite) {
    FakeUnifiConsole console(FakeUnifiConsole::Kind::Os, "localadmin", "s3cr\"et\\-pw");
    const auto r = MacUnifi::collect(config(console, true));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["error"], "");
    EXPECT_EQ(r["devices"].dump(), "[{\"mac\":\"74:ac:b9:01:02:03\",\"model\":\"U6LR\",\"name\":\"Office AP\",\"site\":\"default\"}]");
    EXPECT_EQ(r["health"].size(), 2u);
    EXPECT_EQ(r["clients"][0]["hostname"], "alices-mba");
    EXPECT_EQ(r["networks"][0]["name"], "Default");
    std::vector<std::string> paths;
    for (const auto& q : console.requests()) {
        paths.push_back(q.method + " " + q.path);
        if (q.method == "GET") {
            EXPECT_NE(q.cookie.find(FakeUnifiConsole::kCookie), std::string::npos);
        }
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"POST /api/auth/login", "GET /proxy/network/api/s/default/stat/health",
                                               "GET /proxy/network/api/s/default/stat/device",
                                               "GET /proxy/network/api/s/default/stat/sta",
                                               "GET /proxy/network/api/s/default/rest/networkconf"}));
    // The password went only to curl's standard input.
    for (const auto& c : runner->callsTo("/usr/bin/curl")) {
        for (const auto& a : c.args) EXPECT_EQ(a.find("s3cr"), std::string::npos) << a;
    }
    const auto signIn = runner->callsTo("/usr/bin/curl")[0];
    EXPECT_EQ(*signIn.stdinText, "{\"password\":\"s3cr\\\"et\\\\-pw\",\"username\":\"localadmin\"}");
    EXPECT_EQ(signIn.timeout, 30);
    EXPECT_EQ(runner->callsTo("/usr/bin/curl")[1].timeout, 40);
    EXPECT_TRUE(tmpEmpty());  // the jar and its folder are gone
}

// A large site's client list is megabytes of JSON: it is read whole, not cut to its ends.
TEST_F(UnifiTest, ALargeSitesListsAreReadWhole) {
    FakeUnifiConsole console(FakeUnifiConsole::Kind::Os, "localadmin", "pw");
    console.setClientCount(6000);  // about 1.7 MB
    const auto r = MacUnifi::collect(config(console, true, "pw"));
    EXPECT_EQ(r["ok"], true);
    ASSERT_EQ(r["clients"].size(), 6000u);
    EXPECT_EQ(r["clients"][5999]["hostname"], "client-5999");
}

// The jar's folder is held while the console is read: a launch sweep of another instance, run
// before each curl call here, leaves it, and the session cookie reaches every request.
TEST_F(UnifiTest, ALaunchSweepMeanwhileLeavesTheCookieJar) {
    FakeUnifiConsole console(FakeUnifiConsole::Kind::Os, "localadmin", "pw");
    qvtest::ScopedRunner sweeping;
    sweeping->onTool("/usr/bin/curl", [pass = qvtest::passThrough()](const platform::Command& c) {
        platform::sweepPrivateFolders();
        return pass(c);
    });
    const auto r = MacUnifi::collect(config(console, true, "pw"));
    EXPECT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(console.requests().size(), 5u);
    for (const auto& q : console.requests()) {
        if (q.method == "GET") {
            EXPECT_NE(q.cookie.find(FakeUnifiConsole::kCookie), std::string::npos) << q.path;
        }
    }
    EXPECT_TRUE(tmpEmpty());
}

TEST_F(UnifiTest, SignInFallsBackOn404PerConsoleKind) {
    FakeUnifiConsole os(FakeUnifiConsole::Kind::Os, "localadmin", "pw");
    auto r = MacUnifi::collect(config(os, false, "pw"));
    EXPECT_EQ(r["ok"], true);
    ASSERT_GE(os.requests().size(), 3u);
    EXPECT_EQ(os.requests()[0].path, "/api/login");
    EXPECT_EQ(os.requests()[1].path, "/api/auth/login");
    EXPECT_EQ(os.requests()[2].path, "/proxy/network/api/s/default/stat/health");

    FakeUnifiConsole classic(FakeUnifiConsole::Kind::Classic, "localadmin", "pw");
    nlohmann::json c = config(classic, true, "pw");
    c["siteName"] = "branch2";
    r = MacUnifi::collect(c);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(classic.requests()[0].path, "/api/auth/login");
    EXPECT_EQ(classic.requests()[1].path, "/api/login");
    EXPECT_EQ(classic.requests()[2].path, "/api/s/branch2/stat/health");
    EXPECT_EQ(r["devices"][0]["site"], "branch2");
    EXPECT_TRUE(tmpEmpty());
}

TEST_F(UnifiTest, FailureTexts) {
    FakeUnifiConsole console(FakeUnifiConsole::Kind::Os, "localadmin", "right");
    const std::string rejected = "The console rejected the sign-in: it needs a LOCAL admin account with two-factor off.";
    auto r = MacUnifi::collect(config(console, true, "wrong"));
    EXPECT_EQ(r.dump(), "{\"ok\":false,\"error\":\"" + rejected +
                            "\",\"health\":[],\"devices\":[],\"clients\":[],\"networks\":[]}");
    console.forceSignInStatus(403);
    EXPECT_EQ(MacUnifi::collect(config(console, true))["error"], rejected);
    console.forceSignInStatus(500);
    EXPECT_EQ(MacUnifi::collect(config(console, true))["error"], "Could not sign in: the console answered 500");
    console.forceSignInStatus(501);
    EXPECT_EQ(MacUnifi::collect(config(console, true))["error"], "Could not sign in: no sign-in address answered");

    // Nothing listens: curl prints "000".
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    nlohmann::json gone = config(console, true);
    gone["url"] = closed;
    EXPECT_EQ(MacUnifi::collect(gone)["error"], "Could not sign in: no answer from " + closed);
    EXPECT_TRUE(tmpEmpty());
}

TEST_F(UnifiTest, VerifyRefusesTheSelfSignedConsole) {
    FakeUnifiConsole console(FakeUnifiConsole::Kind::Os, "localadmin", "pw");
    nlohmann::json c = config(console, true, "pw");
    c["verify"] = true;
    EXPECT_EQ(MacUnifi::collect(c)["error"], "Could not sign in: no answer from " + console.base());
    for (const auto& call : runner->callsTo("/usr/bin/curl"))
        EXPECT_EQ(std::find(call.args.begin(), call.args.end(), "-k"), call.args.end());
    EXPECT_TRUE(console.requests().empty());
}

TEST_F(UnifiTest, OnlyHttpsAddressesAreSignedInTo) {
    for (const char* url : {"http://127.0.0.1:8443", "file:///etc/passwd", "-K/etc/passwd", "HTTPS://upper.example"}) {
        nlohmann::json c{{"url", url}, {"user", "u"}, {"pass", "p"}};
        EXPECT_EQ(MacUnifi::collect(c)["ok"], false) << url;
    }
    EXPECT_TRUE(runner->callsTo("/usr/bin/curl").empty());
    EXPECT_TRUE(tmpEmpty());
}

// Runs `body` on a thread of its own inside a new network namespace with loopback up.
// Sockets it opens and processes it starts live in that namespace.
bool inNetworkNamespace(const std::function<void()>& body, std::string& why) {
    bool ran = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr {};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr)) != 0) {
            why = "cannot bring loopback up";
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        body();
        ran = true;
    });
    t.join();
    return ran;
}

TEST_F(UnifiTest, ConsoleAtTheGatewayInANetworkNamespace) {
    runner->on({"/sbin/route", "-n", "get", "default"},
               qvtest::ok("   route to: default\ndestination: default\n    gateway: 127.0.0.1\n  interface: lo0\n"));
    std::optional<nlohmann::ordered_json> os, classic, page, nothing;
    std::string why;
    const bool ran = inNetworkNamespace(
        [&] {
            {
                FakeUnifiConsole c(FakeUnifiConsole::Kind::Os, "u", "p", 443);
                os = MacUnifi::console();
            }
            {
                FakeUnifiConsole c(FakeUnifiConsole::Kind::Classic, "u", "p", 8443);
                classic = MacUnifi::console();
            }
            {
                FakeUnifiConsole c(FakeUnifiConsole::Kind::PlainPage, "u", "p", 443);
                page = MacUnifi::console();
            }
            nothing = MacUnifi::console();
        },
        why);
    if (!ran) GTEST_SKIP() << "no network namespace here: " << why;
    ASSERT_TRUE(os);
    EXPECT_EQ(os->dump(), "{\"found\":true,\"url\":\"https://127.0.0.1\",\"kind\":\"os\",\"name\":\"Office UDM\","
                          "\"model\":\"UDMPRO\",\"version\":\"4.0.6\"}");
    ASSERT_TRUE(classic);
    EXPECT_EQ(classic->dump(), "{\"found\":true,\"url\":\"https://127.0.0.1:8443\",\"kind\":\"classic\",\"name\":\"\","
                               "\"model\":\"\",\"version\":\"7.5.187\"}");
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["kind"], "os");
    EXPECT_EQ((*page)["version"], "");
    EXPECT_FALSE(nothing);
}

TEST_F(UnifiTest, AHostNameGatewayIsNotProbed) {
    runner->on({"/sbin/route", "-n", "get", "default"}, qvtest::ok("    gateway: router.lan\n  interface: en0\n"));
    EXPECT_FALSE(MacUnifi::console());
    EXPECT_TRUE(runner->callsTo("/usr/bin/curl").empty());
}

} // namespace
