// "Why can't I reach this?": the host in what was typed, the four steps and where they stop, and
// the window's verdict, rows and report.
#include "selfhelp/MacReach.h"
#include "selfhelp/SelfHelpTestEnv.h"

using Reachability::Step;
using qvtest::UiDriver;
using ::testing::ElementsAre;

namespace shtest {
namespace {

TEST(ReachHost, TypedAddressesReduceToTheHost) {
    const std::pair<std::string, std::string> cases[] = {
        {"portal.example.com", "portal.example.com"},
        {"  \thttps://user:pw@portal.example.com:8443/path/x?y=1 \t", "portal.example.com"},
        {"ftp://a@b@c.example.com/x", "b@c.example.com"},  // only the first "@" is cut
        {"HTTPS://Portal.Example.com", "Portal.Example.com"},
        {"portal.example.com:443", "portal.example.com"},
        {"10.0.0.1/admin", "10.0.0.1"},
        {"://", ""},
        {"   ", ""},
        {"https:///path", ""},
        {"it's.example.com", "it's.example.com"},
    };
    for (const auto& [typed, host] : cases) EXPECT_EQ(Reachability::host(typed), host) << typed;
}

class ReachTest : public SelfHelpTest {
protected:
    const std::string q = "'portal.example.com'";
    void lookup(qvtest::Result r) { runner->onSh("/usr/bin/host -W 3 " + q + " 2>/dev/null", r); }
    void ping(qvtest::Result r) { runner->onSh("/sbin/ping -c 3 -t 4 " + q + " 2>/dev/null", r); }
    void port(qvtest::Result r) { runner->on({"/usr/bin/nc", "-z", "-G", "4", "portal.example.com", "443"}, r); }
    void web(qvtest::Result r) {
        runner->onSh("/usr/bin/curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}' https://" + q + " 2>/dev/null", r);
    }
};

TEST_F(ReachTest, StepsAndStopPoints) {
    struct Case {
        std::string name;
        qvtest::Result lookup, ping, port, web;
        std::vector<Step> steps;
    };
    const Step dnsOk{"Name lookup (DNS)", true, "portal.example.com → 93.184.215.14"};
    const Step pingOk{"Reachable (ping)", true, "Responding, about 12.419 ms."};
    const Step pingNone{"Reachable (ping)", true,
                        "No ping reply — many servers block ping, so this alone isn't a problem."};
    const Step portOk{"Secure port (443)", true, "Open — the connection gets through."};
    const Case cases[] = {
        {"no name", ok(fixture("host/not-found.txt")), ok(), ok(), ok(),
         {{"Name lookup (DNS)", false,
           "Couldn't look up portal.example.com. Your DNS or internet may be down, or the address is wrong."}}},
        {"port closed", ok(fixture("host/found.txt")), ok(fixture("ping/replies.txt")), failed(1), ok(),
         {dnsOk, pingOk, {"Secure port (443)", false, "Blocked or closed. A firewall, web filter or VPN may be in the way."}}},
        {"port timed out", ok(fixture("host/found.txt")), ok(""), timedOut(), ok(),
         {dnsOk, pingNone, {"Secure port (443)", false, "Blocked or closed. A firewall, web filter or VPN may be in the way."}}},
        {"all good without ping", ok(fixture("host/found.txt")), ok(fixture("ping/no-reply.txt")), ok(), ok("200 0.412"),
         {dnsOk, pingNone, portOk, {"Website response", true, "HTTP 200 in 0.412s — the service is up."}}},
        {"redirect", ok(fixture("host/found.txt")), ok("min/avg/ = 5"), ok(), ok("301 0.1"),
         {dnsOk, {"Reachable (ping)", true, "Responding, about ? ms."}, portOk,
          {"Website response", true, "HTTP 301 in 0.1s — the service is up."}}},
        {"401", ok(fixture("host/found.txt")), ok(""), ok(), ok("401 0.2"),
         {dnsOk, pingNone, portOk, {"Website response", true, "HTTP 401 in 0.2s — the service is up."}}},
        {"403", ok(fixture("host/found.txt")), ok(""), ok(), ok("403 0.2"),
         {dnsOk, pingNone, portOk, {"Website response", true, "HTTP 403 in 0.2s — the service is up."}}},
        {"404", ok(fixture("host/found.txt")), ok(""), ok(), ok("404 0.2"),
         {dnsOk, pingNone, portOk, {"Website response", false, "HTTP 404 in 0.2s — the service answered with an error."}}},
        {"500 without time", ok(fixture("host/found.txt")), ok(""), ok(), ok("500"),
         {dnsOk, pingNone, portOk, {"Website response", false, "HTTP 500 in ?s — the service answered with an error."}}},
        {"no connection", ok(fixture("host/found.txt")), ok(""), ok(), ok("000 0.000"),
         {dnsOk, pingNone, portOk, {"Website response", false, "No response — the service may be down or blocking us."}}},
        {"curl silent", ok(fixture("host/found.txt")), ok(""), ok(), failed(127),
         {dnsOk, pingNone, portOk, {"Website response", false, "No response — the service may be down or blocking us."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedRunner r;
        r->onSh("/usr/bin/host -W 3 " + q + " 2>/dev/null", c.lookup);
        r->onSh("/sbin/ping -c 3 -t 4 " + q + " 2>/dev/null", c.ping);
        r->on({"/usr/bin/nc", "-z", "-G", "4", "portal.example.com", "443"}, c.port);
        r->onSh("/usr/bin/curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}' https://" + q + " 2>/dev/null", c.web);
        EXPECT_EQ(Reachability::test("https://portal.example.com/login"), c.steps);
        for (const auto& call : r->calls()) EXPECT_EQ(call.timeout, call.path == "/usr/bin/nc" ? 10 : 30);
    }
    EXPECT_EQ(Reachability::test(" https:// "),
              (std::vector<Step>{{"Address", false, "Please type a website or service address."}}));
}

TEST_F(ReachTest, AQuoteInTheHostIsQuotedForTheShell) {
    runner->onSh("/usr/bin/host -W 3 'it'\\''s.example' 2>/dev/null", ok(""));
    const auto steps = Reachability::test("it's.example");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].ok);
}

TEST_F(ReachTest, TheWindowTestsOnReturnShowsRowsAndCopiesTheReport) {
    lookup(ok(fixture("host/found.txt")));
    ping(ok(""));
    port(ok());
    web(ok("200 0.3"));
    auto w = ReachabilityWindow::create();
    w->show();
    EXPECT_EQ(w->status(), "Type a website or service and press Test.");
    EXPECT_FALSE(w->busy());  // nothing runs until asked
    w->copyAction();          // nothing to copy yet
    EXPECT_EQ(ui->pasteboardString(), "");
    EXPECT_TRUE(runner->calls().empty());

    auto input = UiDriver::find<platform::TextField>(*w->window(), "input");
    ASSERT_TRUE(UiDriver::pressKey(*w->window(), "\r"));
    EXPECT_EQ(w->status(), "Type a website or service first.");
    UiDriver::type(*input, "  https://portal.example.com/x ");
    ASSERT_TRUE(UiDriver::pressKey(*w->window(), "\r"));
    EXPECT_EQ(w->status(), "Testing portal.example.com…");
    EXPECT_FALSE(UiDriver::find<platform::Button>(*w->window(), "Test")->enabled);
    UiDriver::pressKey(*w->window(), "\r");  // the field's Return while busy
    w->testAction();
    drain();
    EXPECT_EQ(runner->callsTo("/usr/bin/nc").size(), 1u);
    EXPECT_EQ(w->status(), "All good — the service is reachable from here.");
    auto cards = rows(*w->stack());
    ASSERT_EQ(cards.size(), 4u);
    EXPECT_THAT(cards[1], ElementsAre("✅ Reachable (ping)",
                                      "No ping reply — many servers block ping, so this alone isn't a problem."));
    w->copyAction();
    EXPECT_EQ(ui->pasteboardString(),
              "Reachability for portal.example.com:\n"
              "OK Name lookup (DNS): portal.example.com → 93.184.215.14\n"
              "OK Reachable (ping): No ping reply — many servers block ping, so this alone isn't a problem.\n"
              "OK Secure port (443): Open — the connection gets through.\n"
              "OK Website response: HTTP 200 in 0.3s — the service is up.");
    EXPECT_EQ(w->status(), "Copied — paste it into your ticket or message to us.");
}

TEST_F(ReachTest, TheVerdictNamesTheFirstFailedStep) {
    lookup(ok(fixture("host/found.txt")));
    ping(ok(""));
    port(failed(1));
    auto w = ReachabilityWindow::create();
    UiDriver::type(*UiDriver::find<platform::TextField>(*w->window(), "input"), "portal.example.com");
    w->testAction();
    drain();
    EXPECT_EQ(w->status(), "Stops at: Secure port (443).");
    auto cards = rows(*w->stack());
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[2][0], "⚠️ Secure port (443)");
    EXPECT_TRUE(UiDriver::find<platform::Button>(*w->window(), "Test")->enabled);
}

} // namespace
} // namespace shtest
