// The health report's longer probes: volumes, ping, Wi-Fi, file ages, crashes, certificates
// (through the real openssl) and the two backup tools.
#include "InventoryTestEnv.h"
#include "inventory/MacHealth.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

using namespace invtest;
using qvtest::failed;

namespace {

class ProbesTest : public CollectorTest {};

// A self-signed certificate that expires at `notAfter` (Unix seconds), as PEM.
std::string certificateExpiring(int64_t notAfter) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    ASN1_TIME_set(X509_getm_notBefore(x), time_t(notAfter - 400 * 86400));
    ASN1_TIME_set(X509_getm_notAfter(x), time_t(notAfter));
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qv test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string pem(data, size_t(n));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

TEST_F(ProbesTest, VolumesQualifyRoundAndStopAtTwentySix) {
    const double gib = 1073741824.0;
    using V = MacHealth::Volume;
    std::vector<V> list;
    list.push_back(V{"Macintosh HD", "/", true, true, true, 500 * gib, 100 * gib});
    list.push_back(V{"Backup", "/Volumes/Backup", true, true, false, 500 * gib, 125 * gib});
    list.push_back(V{"Small", "/Volumes/Small", true, true, false, 0.95 * gib * 2, 0.95 * gib});
    list.push_back(V{"USB stick 300 MB", "/Volumes/USB", true, true, false, 300e6, 100e6});
    list.push_back(V{"", "/Volumes/Net", false, true, false, 900 * gib, 1 * gib});       // not local
    list.push_back(V{"", "/Volumes/Hidden", true, std::nullopt, false, 900 * gib, 1 * gib});  // browsable unknown
    list.push_back(V{"", "/Volumes/A volume with a rather long name", true, true, false, 2 * gib, std::nullopt});
    V unreadable{"Broken", "/Volumes/Broken", true, true, false, 10 * gib, 1 * gib};
    unreadable.readable = false;
    list.push_back(unreadable);
    EXPECT_EQ(MacHealth::volumesFrom(list).dump(),
              "[{\"letter\":\"Backup\",\"pct\":75,\"free_gb\":125.0,\"total_gb\":500.0},"
              "{\"letter\":\"Small\",\"pct\":50,\"free_gb\":1.0,\"total_gb\":1.9},"
              "{\"letter\":\"A volume with a rather l\",\"pct\":100,\"free_gb\":0.0,\"total_gb\":2.0}]");

    std::vector<V> many;
    for (int i = 0; i < 30; ++i) many.push_back(V{"V" + std::to_string(i), "/Volumes/V", true, true, false, 2 * gib, gib});
    const auto r = MacHealth::volumesFrom(many);
    EXPECT_EQ(r.size(), 26u);
    EXPECT_EQ(r.back()["letter"], "V25");
}

TEST_F(ProbesTest, PingAndWifiTables) {
    EXPECT_EQ(MacHealth::gatewayMsFrom(fixture("ping/gateway-ok.txt")), 3);
    EXPECT_EQ(MacHealth::gatewayMsFrom(fixture("ping/gateway-lost.txt")), 9999);
    EXPECT_EQ(MacHealth::gatewayMsFrom("round-trip min/avg/max/stddev = 1.0/x/2/0 ms"), 9999);
    EXPECT_EQ(MacHealth::gatewayMsFrom("round-trip min/avg/max/stddev = 2.4/2.5/2.6/0.1 ms"), 3);  // halves away from zero

    struct {
        const char* signal;
        int expect;
    } wifi[] = {{"-55 dBm / -91 dBm", 90}, {"-40 dBm / -91 dBm", 100}, {"-105 dBm / -91 dBm", 0}, {"", -1}};
    for (const auto& w : wifi)
        EXPECT_EQ(MacHealth::wifiPercentFrom(std::string("Current Network Information:\n  Net:\n    Signal / Noise: ") + w.signal),
                  w.expect)
            << w.signal;
    EXPECT_EQ(MacHealth::wifiPercentFrom(fixture("system_profiler/airport.txt")), 90);
    EXPECT_EQ(MacHealth::wifiPercentFrom(fixture("system_profiler/airport-off.txt")), -1);
}

TEST_F(ProbesTest, FileAgesInWholeDays) {
    const auto line = [](const std::string& p) { return "/usr/bin/stat -f %m '" + p + "' 2>/dev/null"; };
    runner->onSh(line("/a"), ok(std::to_string(int64_t(vt.now()) - 36 * 3600) + "\n"));
    runner->onSh(line("/future"), ok(std::to_string(int64_t(vt.now()) + 86400) + "\n"));
    runner->onSh(line("/missing"), ok(""));
    EXPECT_EQ(MacHealth::fileAgeDays("/a"), 1);
    EXPECT_EQ(MacHealth::fileAgeDays("/future"), 0);
    EXPECT_EQ(MacHealth::fileAgeDays("/missing"), -1);
}

TEST_F(ProbesTest, CrashSummaryLines) {
    EXPECT_EQ(MacHealth::crashTopFrom("   3 Safari\n   1 Mail\n").dump(), "[\"Safari x3\",\"Mail x1\"]");
    EXPECT_EQ(MacHealth::crashTopFrom("   2 Google Chrome Helper\noddline\n 1 a\n 1 b\n").dump(),
              "[\"Google Chrome Helper x2\",\"oddline\",\"a x1\"]");
}

TEST_F(ProbesTest, CertificatesExpiringWithinThirtyDays) {
    runner->onTool("/usr/bin/openssl", qvtest::passThrough());
    const std::string dump = "/usr/bin/security find-certificate -a -p /Library/Keychains/System.keychain 2>/dev/null";
    const int64_t now = int64_t(vt.now());

    runner->onSh(dump, ok(certificateExpiring(now - 86400))).once();
    EXPECT_EQ(MacHealth::certsExpiring(), 0);  // expired yesterday: read, not counted

    runner->onSh(dump, ok(certificateExpiring(now + 10 * 86400) + certificateExpiring(now + 40 * 86400) + "junk\n")).once();
    EXPECT_EQ(MacHealth::certsExpiring(), 1);

    runner->onSh(dump, ok("")).once();
    EXPECT_EQ(MacHealth::certsExpiring(), -1);
    runner->onSh(dump, ok("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")).once();
    EXPECT_EQ(MacHealth::certsExpiring(), -1);  // no date could be read
    for (const auto& c : runner->callsTo("/usr/bin/openssl")) {
        EXPECT_EQ(c.args, (std::vector<std::string>{"x509", "-noout", "-enddate"}));
        EXPECT_EQ(c.timeout, 10);
    }
}

TEST_F(ProbesTest, TimeMachine) {
    const std::string latest = "/usr/bin/tmutil latestbackup 2>/dev/null";
    const std::string dests = "/usr/bin/defaults read /Library/Preferences/com.apple.TimeMachine.plist Destinations 2>/dev/null";
    runner->on({"/usr/bin/tmutil", "destinationinfo"}, failed(0, fixture("tmutil/no-destinations.txt"))).once();
    EXPECT_FALSE(MacHealth::timeMachine());
    runner->on({"/usr/bin/tmutil", "destinationinfo"}, qvtest::missing("/usr/bin/tmutil")).once();
    EXPECT_FALSE(MacHealth::timeMachine());  // no tool is no record of zeros

    runner->on({"/usr/bin/tmutil", "destinationinfo"}, ok(fixture("tmutil/destinationinfo.txt")));
    runner->onSh(latest, ok(fixture("tmutil/latestbackup.txt"))).once();
    // 1 May 2024 10:10:10 in London (summer time) is 09:10:10 UTC.
    EXPECT_EQ(MacHealth::timeMachine()->dump(), "{\"last_success\":1714554610,\"last_failure\":0,\"failure_text\":\"\"}");

    runner->onSh(latest, ok(""));
    runner->onSh(dests, ok(fixture("tmutil/destinations-defaults.txt"))).once();
    EXPECT_EQ((*MacHealth::timeMachine())["last_success"], 1714508109);  // 2024-04-30 21:15:09 +0100
    runner->onSh(dests, ok(""));
    EXPECT_EQ((*MacHealth::timeMachine())["last_success"], 0);
}

TEST_F(ProbesTest, SuperDuperVerdicts) {
    EXPECT_FALSE(MacHealth::superDuper());  // not installed
    folder("/Applications/SuperDuper!.app");
    EXPECT_FALSE(MacHealth::superDuper());  // no logs
    const std::string dir = "~/Library/Application Support/SuperDuper!/Copy Logs/";
    auto log = [&](const std::string& name, const std::string& text, int64_t mtime) {
        const std::string p = write(dir + name, text);
        struct timespec t[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
        ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    };
    struct {
        const char* text;
        const char* expect;
    } cases[] = {
        {"| 10:10:10 AM | Info | COPY COMPLETE.", "{\"last_success\":1714554700,\"last_failure\":0,\"failure_text\":\"\"}"},
        {"Could not mount the volume", "{\"last_success\":0,\"last_failure\":1714554700,\"failure_text\":\"SuperDuper! reported an error\"}"},
        {"Copy complete, but 2 files failed to copy", "{\"last_success\":1714554700,\"last_failure\":0,\"failure_text\":\"\"}"},
        {"Started copying", ""},
    };
    log("old.sdlog", "copy complete", 1700000);  // older: never the one read
    for (const auto& c : cases) {
        log("new.sdlog", c.text, 1714554700);
        auto r = MacHealth::superDuper();
        EXPECT_EQ(r ? r->dump() : "", c.expect) << c.text;
    }
}

} // namespace
