#pragma once
// The recorded tool output of one Mac for the device facts: a MacBook Air on Wi-Fi with the
// firewall on and nothing else installed. `pmsetBatt` picks the battery fixture.
#include "support/ScriptedRunner.h"

#include <string>

namespace qvtest {

inline void scriptLaptopFacts(ScriptedRunner& runner, const std::string& pmsetBatt) {
    runner.on({"/usr/sbin/scutil", "--get", "ComputerName"}, ok(fixture("scutil/computername.txt")));
    runner.on({"/usr/bin/sw_vers", "-productVersion"}, ok(fixture("sw_vers/productVersion-14.5.txt")));
    runner.on({"/usr/bin/sw_vers", "-buildVersion"}, ok(fixture("sw_vers/buildVersion-23F79.txt")));
    runner.on({"/usr/sbin/system_profiler", "SPHardwareDataType", "-json"},
              ok(fixture("system_profiler/hardware-m2-air.json")));
    runner.on({"/sbin/route", "-n", "get", "default"}, ok(fixture("route/default-en0.txt")));
    runner.on({"/usr/sbin/ipconfig", "getifaddr", "en0"}, ok(fixture("ipconfig/getifaddr-en0.txt")));
    runner.on({"/usr/bin/pgrep", "-if", "sgn.?agent|sgn_agent|SGNAgent"}, failed(1));
    runner.on({"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"},
              ok(fixture("socketfilterfw/enabled.txt")));
    runner.on({"/sbin/ifconfig", "en0"}, ok(fixture("ifconfig/en0.txt")));
    runner.on({"/usr/bin/pmset", "-g", "batt"}, ok(fixture(pmsetBatt)));
}

} // namespace qvtest
