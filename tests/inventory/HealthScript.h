#pragma once
// The recorded answers of a healthy MacBook for the health report, kept in two tables that a
// test changes before it runs the report: shell lines, and direct tool calls (argv joined by
// single blanks). Anything asked that is in neither table fails the test.
#include "support/ScriptedRunner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace invtest {

struct HealthScript {
    std::map<std::string, qvtest::Result> sh;
    std::map<std::string, qvtest::Result> tools;

    void install(qvtest::ScriptedRunner& runner) {
        runner.onTool("/bin/sh", [this](const platform::Command& c) {
            auto it = sh.find(c.args.size() == 2 ? c.args[1] : "");
            if (it != sh.end()) return it->second;
            ADD_FAILURE() << "unexpected shell line: " << (c.args.size() == 2 ? c.args[1] : "");
            return qvtest::missing("/bin/sh");
        });
        for (const char* path : {"/usr/sbin/sysadminctl", "/sbin/route", "/sbin/ping", "/usr/bin/dscacheutil", "/usr/bin/lpstat",
                                 "/usr/bin/tmutil", "/usr/bin/curl", "/usr/bin/pgrep", "/usr/bin/openssl", "/usr/bin/defaults"})
            runner.onTool(path, [this](const platform::Command& c) {
                std::string key = c.path;
                for (const auto& a : c.args) key += " " + a;
                auto it = tools.find(key);
                if (it != tools.end()) return it->second;
                ADD_FAILURE() << "unexpected call: " << key;
                return qvtest::missing(c.path);
            });
    }

    // A MacBook Air on Wi-Fi: one verified disk, FileVault on, Screen Sharing listening, five
    // administrators, a 5-minute display sleep, a stopped helper, no third-party products.
    void healthyLaptop() {
        using qvtest::fixture;
        using qvtest::ok;
        sh["/bin/ps -axo pid= | /usr/bin/wc -l"] = ok("     412\n");
        sh["/usr/sbin/diskutil list physical 2>/dev/null | /usr/bin/grep -o '^/dev/disk[0-9]*'"] = ok("/dev/disk0\n");
        sh["/usr/sbin/diskutil info /dev/disk0 2>/dev/null | /usr/bin/grep -i 'SMART Status' | /usr/bin/awk -F: '{print $2}'"] =
            ok("                  Verified\n");
        sh["/usr/bin/fdesetup status 2>/dev/null"] = ok(fixture("fdesetup/status-on.txt"));
        sh["/usr/bin/csrutil status 2>/dev/null"] = ok("System Integrity Protection status: enabled.\n");
        sh["/usr/sbin/netstat -an 2>/dev/null | /usr/bin/awk '/LISTEN/ {print $4}'"] = ok("*.5900\n127.0.0.1.631\n*.5900\n");
        sh["/usr/bin/defaults read /Library/Preferences/com.apple.loginwindow GuestEnabled 2>/dev/null"] = ok("0\n");
        sh["/usr/bin/defaults read /Library/Preferences/com.apple.loginwindow autoLoginUser 2>/dev/null"] = ok("");
        sh["/usr/bin/dscl . -read /Groups/admin GroupMembership 2>/dev/null"] = ok(fixture("dscl/admin-membership.txt"));
        sh["/usr/bin/defaults -currentHost read com.apple.screensaver idleTime 2>/dev/null"] = ok("600\n");
        sh["/usr/bin/pmset -g custom 2>/dev/null | /usr/bin/awk '/ displaysleep/ {print $2; exit}'"] = ok("5\n");
        tools["/usr/sbin/sysadminctl -screenLock status"] = qvtest::failed(0, fixture("sysadminctl/screenlock-5s.txt"));
        sh["/bin/launchctl list 2>/dev/null"] = ok(fixture("launchctl/list.txt"));
        sh["/usr/bin/log show --last 24h --predicate 'messageType == 17' --style compact 2>/dev/null | /usr/bin/tail -n +2 | "
           "/usr/bin/head -20000 | /usr/bin/wc -l"] = ok("    1523\n");
        sh["/usr/bin/find /Library/Logs/DiagnosticReports -maxdepth 1 \\( -name '*.panic' -o -name 'Kernel*.ips' -o -name "
           "'panic*.ips' \\) -mtime -7 2>/dev/null | /usr/bin/wc -l"] = ok("       0\n");
        tools["/sbin/route -n get default"] = ok(fixture("route/default-en0.txt"));
        tools["/sbin/ping -c 2 -W 1000 -q 192.168.1.1"] = ok(fixture("ping/gateway-ok.txt"));
        tools["/usr/bin/dscacheutil -q host -a name example.com"] =
            ok("name: example.com\nipv6_address: 2606:2800:21f:cb07:6820:80da:af6b:8b2c\n\nname: example.com\nip_address: "
               "93.184.215.14\n\n");
        sh["/usr/sbin/system_profiler SPAirPortDataType 2>/dev/null"] = ok(fixture("system_profiler/airport.txt"));
        sh["/usr/sbin/system_profiler SPPowerDataType 2>/dev/null"] = ok(fixture("system_profiler/power-battery.txt"));
        tools["/usr/bin/lpstat -p"] = ok(fixture("lpstat/printers.txt"));
        sh["/bin/launchctl list 2>/dev/null | /usr/bin/grep -iE 'drell|comet' | /usr/bin/head -1"] = ok("");
        sh["/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate 2>/dev/null"] = ok(fixture("socketfilterfw/enabled.txt"));
        sh["/usr/libexec/ApplicationFirewall/socketfilterfw --getstealthmode 2>/dev/null"] = ok("Firewall stealth mode is off\n");
        sh["/usr/sbin/spctl --status 2>/dev/null"] = ok("assessments enabled\n");
        sh["/usr/bin/pwpolicy -getaccountpolicies 2>/dev/null"] = ok(fixture("pwpolicy/minlen-12.txt"));
        sh["/usr/sbin/softwareupdate --schedule 2>/dev/null"] = ok("Automatic checking for updates is turned on\n");
        sh["/usr/bin/defaults read /Library/Preferences/com.apple.SoftwareUpdate CriticalUpdateInstall 2>/dev/null"] = ok("1\n");
        sh["/usr/bin/defaults read /Library/Preferences/com.apple.SoftwareUpdate ConfigDataInstall 2>/dev/null"] = ok("1\n");
        sh["/usr/bin/defaults read /Library/Preferences/com.apple.SoftwareUpdate LastUpdatesAvailable 2>/dev/null"] = ok("3\n");
        const std::string crashes =
            "/usr/bin/find \"$HOME/Library/Logs/DiagnosticReports\" /Library/Logs/DiagnosticReports -maxdepth 1 \\( -name "
            "'*.ips' -o -name '*.crash' \\) -mtime -7 2>/dev/null | /usr/bin/grep -viE "
            "'panic|Kernel|Jetsam|\\.hang|\\.diag|\\.spin|ExcUserFault'";
        sh[crashes + " | /usr/bin/wc -l"] = ok("       4\n");
        sh[crashes + " | /usr/bin/sed -E 's#.*/##; s/[-_][0-9]{4}-[0-9]{2}-[0-9]{2}.*//' | /usr/bin/sort | /usr/bin/uniq -c | "
                     "/usr/bin/sort -rn | /usr/bin/head -3"] = ok("   3 Safari\n   1 Mail\n");
        sh["/usr/bin/security find-certificate -a -p /Library/Keychains/System.keychain 2>/dev/null"] = ok("");
        sh["/usr/bin/bioutil -c 2>/dev/null"] = ok(fixture("bioutil/two-templates.txt"));
        tools["/usr/bin/tmutil destinationinfo"] = qvtest::missing("/usr/bin/tmutil");
        // No console at the gateway.
        tools["/usr/bin/curl -sk -m 4 -H Accept: application/json https://192.168.1.1/api/system"] = qvtest::failed(7);
        tools["/usr/bin/curl -sk -m 4 -H Accept: application/json https://192.168.1.1:8443/status"] = qvtest::failed(7);
        tools["/usr/bin/curl -sk -m 4 https://192.168.1.1/"] = qvtest::failed(7);
    }
};

} // namespace invtest
