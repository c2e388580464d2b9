// The health report over recorded tool output: the exact key set, then each signal's table.
#include "HealthScript.h"
#include "InventoryTestEnv.h"
#include "inventory/MacHealth.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

using namespace invtest;
using qvtest::failed;
using qvtest::missing;
using qvtest::timedOut;

namespace {

struct NoVolumes : MacHealth::VolumeSource {
    std::optional<std::vector<MacHealth::Volume>> list = std::vector<MacHealth::Volume>{};
    std::optional<std::vector<MacHealth::Volume>> mounted() override { return list; }
};

class HealthTest : public CollectorTest {
protected:
    HealthScript s;
    std::shared_ptr<NoVolumes> volumes = std::make_shared<NoVolumes>();
    std::shared_ptr<MacHealth::VolumeSource> previous;
    void SetUp() override {
        s.healthyLaptop();
        s.install(runner.runner());
        previous = MacHealth::setVolumeSource(volumes);
    }
    void TearDown() override { MacHealth::setVolumeSource(previous); }
    nlohmann::ordered_json report() { return MacHealth::collect(); }
};

TEST_F(HealthTest, HealthyLaptopGivesEveryKeyInOrder) {
    write("/Library/LaunchAgents/com.example.helper.plist");
    write("/Library/LaunchAgents/com.apple.skipped.plist");
    write("/Library/LaunchDaemons/org.example.daemon.plist");
    write("/Library/LaunchDaemons/notes.txt");
    write("~/Library/LaunchAgents/com.example.user.plist");
    EXPECT_EQ(report().dump(),
              "{\"platform\":\"mac\",\"processes\":412,\"startup\":3,\"drives\":[],\"smart\":\"ok\",\"bitlocker\":1,"
              "\"uac\":1,\"rdp\":1,\"guest\":0,\"autologon\":0,\"admins\":5,\"screenlock\":305,"
              "\"services_stopped\":[\"com.example.updater\","
              "\"org.example.sync-helper-with-a-label-that-runs-well-past-six\"],"
              "\"errors_24h\":1523,\"bsod_7d\":0,\"onedrive\":\"none\",\"gateway_ms\":3,\"dns_ok\":true,\"wifi\":90,"
              "\"battery\":87,\"printer_errors\":1,"
              "\"todyl\":{\"installed\":false,\"version\":\"\",\"running\":false,\"enrolled\":false,\"edr\":false,"
              "\"edr_running\":false,\"edr_kind\":\"mac\"},"
              "\"splashtop\":{\"installed\":false,\"version\":\"\",\"running\":false,\"uuid\":\"\"},"
              "\"drellbox\":{\"installed\":false,\"running\":false,\"version\":\"\"},"
              "\"mac_firewall\":1,\"mac_stealth\":0,\"gatekeeper\":1,\"mac_av\":\"none\",\"xprotect_days\":-1,"
              "\"xprotectr_days\":-1,\"pw_minlen\":12,\"mac_autoupdate\":1,\"mac_secupdate\":1,\"mac_pending\":3,"
              "\"app_crashes\":{\"count\":4,\"top\":[\"Safari x3\",\"Mail x1\"]},"
              "\"browser_ext\":{\"count\":0,\"unpacked\":0,\"names\":[],\"items\":[]},\"certs_expiring\":-1,\"hello\":1}");
}

struct Case {
    const char* name;
    std::function<void(HealthTest&, HealthScript&)> change;
    const char* key;
    const char* expect;  // the key's JSON, or "absent"
};

const std::string kSmartInfo0 =
    "/usr/sbin/diskutil info /dev/disk0 2>/dev/null | /usr/bin/grep -i 'SMART Status' | /usr/bin/awk -F: '{print $2}'";
const std::string kSmartInfo4 =
    "/usr/sbin/diskutil info /dev/disk4 2>/dev/null | /usr/bin/grep -i 'SMART Status' | /usr/bin/awk -F: '{print $2}'";
const std::string kDisks = "/usr/sbin/diskutil list physical 2>/dev/null | /usr/bin/grep -o '^/dev/disk[0-9]*'";
const std::string kIdle = "/usr/bin/defaults -currentHost read com.apple.screensaver idleTime 2>/dev/null";
const std::string kSleep = "/usr/bin/pmset -g custom 2>/dev/null | /usr/bin/awk '/ displaysleep/ {print $2; exit}'";
const std::string kLock = "/usr/sbin/sysadminctl -screenLock status";

void twoDisks(HealthScript& s, const char* first, const char* second) {
    s.sh[kDisks] = qvtest::ok("/dev/disk0\n/dev/disk4\n");
    s.sh[kSmartInfo0] = qvtest::ok(first);
    s.sh[kSmartInfo4] = qvtest::ok(second);
}

TEST_F(HealthTest, SignalTable) {
    const Case cases[] = {
        {"verified then failing", [](auto&, auto& s) { twoDisks(s, " Verified", " Failing"); }, "smart", "\"fail\""},
        {"failing then verified", [](auto&, auto& s) { twoDisks(s, " Failing", " Verified"); }, "smart", "\"fail\""},
        {"verified and unsupported", [](auto&, auto& s) { twoDisks(s, " Verified", " Not Supported"); }, "smart", "\"ok\""},
        {"all unsupported", [](auto&, auto& s) { twoDisks(s, " Not Supported", " Not Supported"); }, "smart", "\"unknown\""},
        {"FileVault off", [](auto&, auto& s) { s.sh["/usr/bin/fdesetup status 2>/dev/null"] = qvtest::ok(qvtest::fixture("fdesetup/status-off.txt")); }, "bitlocker", "2"},
        {"encrypting", [](auto&, auto& s) { s.sh["/usr/bin/fdesetup status 2>/dev/null"] = qvtest::ok("FileVault is On.\nEncryption in progress: Percent completed = 37.2\n"); }, "bitlocker", "3"},
        {"fdesetup silent", [](auto&, auto& s) { s.sh["/usr/bin/fdesetup status 2>/dev/null"] = qvtest::ok(""); }, "bitlocker", "-1"},
        {"only https listens", [](auto&, auto& s) { s.sh["/usr/sbin/netstat -an 2>/dev/null | /usr/bin/awk '/LISTEN/ {print $4}'"] = qvtest::ok("*.443\n"); }, "rdp", "0"},
        {"nothing listens", [](auto&, auto& s) { s.sh["/usr/sbin/netstat -an 2>/dev/null | /usr/bin/awk '/LISTEN/ {print $4}'"] = qvtest::ok(""); }, "rdp", "-1"},
        {"lock immediate", [](auto&, auto& s) { s.tools[kLock] = failed(0, qvtest::fixture("sysadminctl/screenlock-immediate.txt")); }, "screenlock", "300"},
        {"lock off", [](auto&, auto& s) { s.tools[kLock] = failed(0, qvtest::fixture("sysadminctl/screenlock-off.txt")); }, "screenlock", "0"},
        {"lock tool missing", [](auto&, auto& s) { s.tools[kLock] = missing("/usr/sbin/sysadminctl"); }, "screenlock", "300"},
        {"never and never", [](auto&, auto& s) { s.sh[kIdle] = qvtest::ok("0\n"); s.sh[kSleep] = qvtest::ok("0\n"); s.tools.erase(kLock); }, "screenlock", "0"},
        {"saver unreadable, sleep never", [](auto&, auto& s) { s.sh[kIdle] = qvtest::ok(""); s.sh[kSleep] = qvtest::ok("0\n"); }, "screenlock", "1205"},
        {"no battery", [](auto&, auto& s) { s.sh["/usr/sbin/system_profiler SPPowerDataType 2>/dev/null"] = qvtest::ok(qvtest::fixture("system_profiler/power-desktop.txt")); }, "battery", "-1"},
        {"capacity above 100", [](auto&, auto& s) { s.sh["/usr/sbin/system_profiler SPPowerDataType 2>/dev/null"] = qvtest::ok("Battery Information:\n  Maximum Capacity: 104%\n"); }, "battery", "100"},
        {"OneDrive stopped", [](auto& t, auto& s) { t.folder("/Applications/OneDrive.app"); s.tools["/usr/bin/pgrep -ix OneDrive"] = failed(1); }, "onedrive", "\"stopped\""},
        {"OneDrive running", [](auto& t, auto& s) { t.folder("/Applications/OneDrive.app"); s.tools["/usr/bin/pgrep -ix OneDrive"] = qvtest::ok("611\n"); }, "onedrive", "\"ok\""},
        {"two antivirus products", [](auto& t, auto&) { t.folder("/Applications/Falcon.app"); t.folder("/Library/Huntress"); }, "mac_av", "\"CrowdStrike Falcon\""},
        {"gateway unreachable", [](auto&, auto& s) { s.tools["/sbin/ping -c 2 -W 1000 -q 192.168.1.1"] = failed(2, "", qvtest::fixture("ping/gateway-lost.txt")); }, "gateway_ms", "9999"},
        {"no default route", [](auto&, auto& s) { s.tools["/sbin/route -n get default"] = failed(1, qvtest::fixture("route/no-default-stderr.txt")); }, "gateway_ms", "-1"},
        {"Wi-Fi off", [](auto&, auto& s) { s.sh["/usr/sbin/system_profiler SPAirPortDataType 2>/dev/null"] = qvtest::ok(qvtest::fixture("system_profiler/airport-off.txt")); }, "wifi", "-1"},
        {"no password policy", [](auto&, auto& s) { s.sh["/usr/bin/pwpolicy -getaccountpolicies 2>/dev/null"] = qvtest::ok("Getting global account policies\n"); }, "pw_minlen", "0"},
        {"update schedule unknown", [](auto&, auto& s) {
             s.sh["/usr/sbin/softwareupdate --schedule 2>/dev/null"] = qvtest::ok("");
             s.sh["/usr/bin/defaults read /Library/Preferences/com.apple.SoftwareUpdate AutomaticCheckEnabled 2>/dev/null"] = qvtest::ok("");
         }, "mac_autoupdate", "-1"},
        {"critical updates off", [](auto&, auto& s) { s.sh["/usr/bin/defaults read /Library/Preferences/com.apple.SoftwareUpdate CriticalUpdateInstall 2>/dev/null"] = qvtest::ok("0\n"); }, "mac_secupdate", "0"},
        {"pending unknown", [](auto&, auto& s) { s.sh["/usr/bin/defaults read /Library/Preferences/com.apple.SoftwareUpdate LastUpdatesAvailable 2>/dev/null"] = qvtest::ok(""); }, "mac_pending", "-1"},
        {"no fingerprints", [](auto&, auto& s) { s.sh["/usr/bin/bioutil -c 2>/dev/null"] = qvtest::ok(qvtest::fixture("bioutil/none.txt")); }, "hello", "0"},
        {"log search timed out", [](auto&, auto& s) {
             s.sh["/usr/bin/log show --last 24h --predicate 'messageType == 17' --style compact 2>/dev/null | /usr/bin/tail -n +2 | /usr/bin/head -20000 | /usr/bin/wc -l"] = timedOut("  12\n");
         }, "errors_24h", "-1"},
        {"process count unreadable", [](auto&, auto& s) { s.sh["/bin/ps -axo pid= | /usr/bin/wc -l"] = qvtest::ok(""); }, "processes", "absent"},
        {"admin group unreadable", [](auto&, auto& s) { s.sh["/usr/bin/dscl . -read /Groups/admin GroupMembership 2>/dev/null"] = qvtest::ok(qvtest::fixture("dscl/no-such-key.txt")); }, "admins", "-1"},
        {"SGN extension without agent", [](auto& t, auto& s) {
             t.folder("/Applications/SGN Connect.app/Contents/Library/SystemExtensions");
             s.tools["/usr/bin/pgrep -if sgncore|SGN Connect|sgnconnect"] = failed(1);
             s.tools["/usr/bin/pgrep -if sgn.?agent|sgn_agent|SGNAgent"] = failed(1);
             s.sh["/usr/bin/grep -rilE 'udid|device_id' '/Library/Application Support/SGN Connect' 2>/dev/null | /usr/bin/head -1"] = qvtest::ok("");
         }, "todyl", "{\"installed\":true,\"version\":\"\",\"running\":false,\"enrolled\":false,\"edr\":true,\"edr_running\":false,\"edr_kind\":\"mac\"}"},
        {"backup job only", [](auto&, auto& s) {
             s.sh["/bin/launchctl list 2>/dev/null | /usr/bin/grep -iE 'drell|comet' | /usr/bin/head -1"] = qvtest::ok("-\t0\tcom.cometbackup.agent\n");
             s.tools["/usr/bin/pgrep -if Drellbox|Comet Backup|backup-tool|cometbackup"] = failed(1);
         }, "drellbox", "{\"installed\":true,\"running\":true,\"version\":\"\"}"},
        {"a console at the gateway", [](auto&, auto& s) {
             s.tools["/usr/bin/curl -sk -m 4 -H Accept: application/json https://192.168.1.1/api/system"] =
                 qvtest::ok("{\"name\":\"Office UDM\",\"hardware\":{\"shortname\":\"UDMPRO\",\"name\":\"Dream Machine Pro\"},\"version\":\"4.0.6\"}");
         }, "unifi", "{\"found\":true,\"url\":\"https://192.168.1.1\",\"kind\":\"os\",\"name\":\"Office UDM\",\"model\":\"UDMPRO\",\"version\":\"4.0.6\"}"},
    };
    for (const auto& c : cases) {
        HealthScript saved = s;
        c.change(*this, s);
        const auto r = report();
        if (std::string(c.expect) == "absent")
            EXPECT_FALSE(r.contains(c.key)) << c.name;
        else
            EXPECT_EQ(r.contains(c.key) ? r[c.key].dump() : "absent", c.expect) << c.name;
        s = saved;
        std::filesystem::remove_all(sandbox.root() + "/Applications");
        std::filesystem::remove_all(sandbox.root() + "/Library/Huntress");
    }
}

TEST_F(HealthTest, StoppedServicesStopAtForty) {
    std::string list = "PID\tStatus\tLabel\n";
    for (int i = 0; i < 45; ++i) list += "-\t1\tcom.example.job" + std::to_string(i) + "\n";
    s.sh["/bin/launchctl list 2>/dev/null"] = qvtest::ok(list);
    EXPECT_EQ(report()["services_stopped"].size(), 40u);
}

TEST_F(HealthTest, LocalBackupsOnlyWhenAToolGivesAVerdict) {
    // tmutil missing (as on this machine) is no Time Machine record of zeros.
    EXPECT_FALSE(report().contains("localbackup"));

    // SuperDuper! alone, with a successful copy.
    folder("/Applications/SuperDuper!.app");
    const std::string log = write("~/Library/Application Support/SuperDuper!/Copy Logs/2024-05-01 10-10-10.sdlog",
                                  "…\nCopy complete.\n");
    struct timespec times[2] = {{1714554610, 0}, {1714554610, 0}};
    ::utimensat(AT_FDCWD, log.c_str(), times, 0);
    EXPECT_EQ(report()["localbackup"].dump(),
              "{\"superduper\":{\"last_success\":1714554610,\"last_failure\":0,\"failure_text\":\"\"}}");
}

TEST_F(HealthTest, ScreenLockReadsTheNumberBeforeSeconds) {
    // The year and the process ids of the tool's prefix are never the delay.
    EXPECT_EQ(MacHealth::screenLockFrom(300, qvtest::fixture("sysadminctl/screenlock-5s.txt")), 305);
    EXPECT_EQ(MacHealth::screenLockFrom(300, "2026-12-16 05:00:00.123 sysadminctl[812:9911] screenLock delay is 1 second\n"), 301);
    EXPECT_EQ(MacHealth::screenLockFrom(300, "2026-12-16 05:00:00.123 sysadminctl[812:9911] something else\n"), 300);
    EXPECT_EQ(MacHealth::screenLockFrom(300, ""), 300);
}

} // namespace
