#pragma once
// Fixed machine facts for tests; change the fields before the code under test reads them.
#include "platform/SystemInfo.h"

#include <string>

struct FixedSystemInfo : platform::SystemInfo {
    unsigned euidValue = 501;
    std::string host = "test-mac";
    std::string computer;  // no computer name unless a test sets one
    std::string user = "alice";
    std::string console = "alice";
    platform::OsVersion os{14, 5, 0};
    std::string uuid = "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E";
    double boot = 1699990000;

    unsigned euid() const override { return euidValue; }
    std::string hostName() const override { return host; }
    std::string computerName() const override { return computer; }
    std::string userName() const override { return user; }
    std::string consoleUser() const override { return console; }
    platform::OsVersion osVersion() const override { return os; }
    std::string platformUUID() const override { return uuid; }
    double bootTime() const override { return boot; }
};
