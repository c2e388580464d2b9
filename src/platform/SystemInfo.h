#pragma once
// Facts about this machine and process.
#include <memory>
#include <string>

namespace platform {

struct OsVersion {
    int major = 0, minor = 0, patch = 0;
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    virtual unsigned euid() const = 0;
    virtual std::string hostName() const = 0;
    // The computer's name as people see it ("Robin's MacBook"); "" when none is set.
    virtual std::string computerName() const { return {}; }
    virtual std::string userName() const = 0;      // the user this process runs as
    virtual std::string consoleUser() const = 0;   // the user signed in at the console, "" if none
    virtual OsVersion osVersion() const = 0;
    virtual std::string platformUUID() const = 0;  // "" when unknown
    virtual double bootTime() const = 0;           // Unix seconds
};

// PRETTY_HOSTNAME of the host settings file (/etc/machine-info: shell-style assignments, the
// value optionally quoted), trimmed; "" when it is not set or not UTF-8.
std::string prettyHostName(const std::string& machineInfo);

SystemInfo& systemInfo();
std::shared_ptr<SystemInfo> setSystemInfo(std::shared_ptr<SystemInfo> s);
std::shared_ptr<SystemInfo> makeRealSystemInfo();

} // namespace platform
