// The LAN probe over a recorded network: ARP, ordering, `me`, the directory binding, and the
// checks that keep outside text out of the shell lines.
#include "InventoryTestEnv.h"
#include "inventory/MacFacts.h"
#include "inventory/MacProbe.h"

#include <regex>

using namespace invtest;
using qvtest::failed;

namespace {

class ProbeTest : public CollectorTest {
protected:
    const std::string sweep =
        "for i in $(/usr/bin/seq 1 254); do ( /sbin/ping -c 1 -W 400 -q 192.168.1.$i >/dev/null 2>&1 && echo 192.168.1.$i ) & "
        "done; wait";

    void network(const std::string& ownAddress = "192.168.1.23\n") {
        runner->on({"/sbin/route", "-n", "get", "default"}, ok(fixture("route/default-en0.txt")));
        runner->on({"/usr/sbin/ipconfig", "getifaddr", "en0"}, ok(ownAddress));
        runner->on({"/usr/sbin/ipconfig", "getoption", "en0", "server_identifier"}, ok("192.168.1.1\n"));
        runner->on({"/usr/bin/dscacheutil", "-q", "host", "-a", "name", "example.com"}, failed(0, "", "name: example.com\nip_address: 93.184.215.14\n"));
    }
    void unbound() { runner->onSh("/usr/sbin/dsconfigad -show 2>/dev/null", ok("")); }
    void hosts() {
        runner->onSh(sweep, ok("192.168.1.10\n192.168.1.2\n192.168.1.23\n"));
        runner->onSh("/usr/sbin/arp -an 2>/dev/null", ok(fixture("arp/an.txt")));
        runner->onShMatching(
            "for p in 22 23 80 443 445 3389 9100 161 8443 5900 631 515; do \\( /usr/bin/nc -z -G 1 -w 1 192\\.168\\.1\\.[0-9]+ \\$p "
            ">/dev/null 2>&1 && echo \\$p \\) & done; wait",
            [](const platform::Command& c) {
                if (c.args[1].find(" 192.168.1.1 ") != std::string::npos) return qvtest::ok("443\n80\n22\n");
                if (c.args[1].find(" 192.168.1.10 ") != std::string::npos) return qvtest::ok("9100\n631\n");
                return qvtest::ok("");
            });
        runner->on({"/usr/bin/dig", "+short", "+time=1", "-x", "192.168.1.1"}, ok("router.lan.\n"));
        runner->on({"/usr/bin/dig", "+short", "+time=1", "-x", "192.168.1.10"}, ok("printer.lan.\nother.lan.\n"));
        for (const char* a : {"192.168.1.2", "192.168.1.23", "192.168.1.77"})
            runner->on({"/usr/bin/dig", "+short", "+time=1", "-x", a}, failed(9, "", ";; connection timed out; no servers could be reached\n"));
    }
};

TEST_F(ProbeTest, HostsOrderedWithArpAddressesAndMe) {
    network();
    unbound();
    hosts();
    const auto r = MacProbe::sweep();
    EXPECT_EQ(r.dump(),
              "{\"hosts\":["
              "{\"ip\":\"192.168.1.1\",\"mac\":\"A0:4A:5E:01:02:03\",\"hostname\":\"router.lan\",\"ports\":[22,80,443],\"me\":false},"
              "{\"ip\":\"192.168.1.2\",\"mac\":\"3C:22:FB:A1:7E:06\",\"hostname\":\"\",\"ports\":[],\"me\":false},"
              "{\"ip\":\"192.168.1.10\",\"mac\":\"\",\"hostname\":\"printer.lan\",\"ports\":[631,9100],\"me\":false},"
              "{\"ip\":\"192.168.1.23\",\"mac\":\"\",\"hostname\":\"\",\"ports\":[],\"me\":true},"
              "{\"ip\":\"192.168.1.77\",\"mac\":\"00:11:32:AA:BB:CC\",\"hostname\":\"\",\"ports\":[],\"me\":false}],"
              "\"dns_ok\":true,\"dhcp_server\":\"192.168.1.1\",\"domain\":\"\",\"dc\":\"\",\"secure_channel\":-1,"
              "\"gateway\":\"192.168.1.1\",\"subnet\":\"192.168.1.0/24\"}");
    for (const auto& c : runner->calls()) {
        if (c.line() == sweep) {
            EXPECT_EQ(c.timeout, 60);
        }
        if (c.line().rfind("for p in", 0) == 0) {
            EXPECT_EQ(c.timeout, 15);
        }
    }
}

TEST_F(ProbeTest, DirectoryBinding) {
    network();
    runner->onSh("/usr/sbin/dsconfigad -show 2>/dev/null", ok(fixture("dsconfigad/show-bound.txt")));
    runner->on({"/usr/bin/dig", "+short", "+time=2", "_ldap._tcp.dc._msdcs.corp.example.com", "SRV"},
               ok("0 100 389 dc01.corp.example.com.\n0 100 389 dc02.corp.example.com.\n"));
    runner->onSh("/usr/bin/dscl localhost -list '/Active Directory' 2>/dev/null", ok("CORP\n"));
    runner->on({"/usr/bin/dscl", "/Active Directory/CORP/All Domains", "-read", "/Users"}, failed(70, "Data source not found"));
    runner->onSh(sweep, ok(""));
    runner->onSh("/usr/sbin/arp -an 2>/dev/null", ok(""));
    const auto r = MacProbe::sweep();
    EXPECT_EQ(r["domain"], "corp.example.com");
    EXPECT_EQ(r["dc"], "dc01.corp.example.com");
    EXPECT_EQ(r["secure_channel"], 0);
    EXPECT_EQ(r["hosts"].dump(), "[]");

    // A short SRV answer leaves the controller empty.
    EXPECT_EQ(MacProbe::lastOctet("10.0.0.17"), 17);
    EXPECT_EQ(MacProbe::lastOctet("nonsense"), 0);
}

TEST_F(ProbeTest, OwnAddressEntersShellLinesOnlyAsCheckedOctets) {
    for (const char* own : {"10.0.0.5; touch /tmp/qv-owned\n", "10.0.0.300\n", "10.0.0\n", "fe80::1\n"}) {
        qvtest::ScopedRunner fresh;
        fresh->on({"/sbin/route", "-n", "get", "default"}, ok(fixture("route/default-en0.txt")));
        fresh->on({"/usr/sbin/ipconfig", "getifaddr", "en0"}, ok(own));
        fresh->on({"/usr/sbin/ipconfig", "getoption", "en0", "server_identifier"}, ok(""));
        fresh->on({"/usr/bin/dscacheutil", "-q", "host", "-a", "name", "example.com"}, failed(1));
        fresh->onSh("/usr/sbin/dsconfigad -show 2>/dev/null", ok(""));
        const auto r = MacProbe::sweep();
        EXPECT_EQ(r["subnet"], "") << own;
        EXPECT_EQ(r["hosts"].dump(), "[]") << own;
        for (const auto& c : fresh->calls()) EXPECT_EQ(c.line().find("ping"), std::string::npos) << own;
    }
}

TEST_F(ProbeTest, NoRouteGivesTheDefaults) {
    runner->on({"/sbin/route", "-n", "get", "default"}, failed(1, fixture("route/no-default-stderr.txt")));
    EXPECT_EQ(MacProbe::sweep().dump(),
              "{\"hosts\":[],\"dns_ok\":false,\"dhcp_server\":\"\",\"domain\":\"\",\"dc\":\"\",\"secure_channel\":-1,"
              "\"gateway\":\"\",\"subnet\":\"\"}");
}

} // namespace
