#pragma once
// A sandboxed platform, virtual time (2023-11-14 22:13:20 UTC), the scripted runner and the
// Mac's time zone pinned to Europe/London for the collectors' tests.
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace invtest {

using qvtest::fixture;
using qvtest::ok;

// Sets TZ for its lifetime.
class PinnedZone {
public:
    explicit PinnedZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) previous_ = tz;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~PinnedZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

class CollectorTest : public ::testing::Test {
public:
    PinnedZone zone{"Europe/London"};
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::ScopedRunner runner;

    // A file (and its folders) under the sandbox's root ("/Library/…") or home ("~/…").
    std::string write(const std::string& macPath, const std::string& content = "") {
        const std::string p = macPath.rfind("~/", 0) == 0 ? sandbox.home() + macPath.substr(1) : sandbox.root() + macPath;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    void folder(const std::string& macPath) {
        std::filesystem::create_directories(macPath.rfind("~/", 0) == 0 ? sandbox.home() + macPath.substr(1)
                                                                        : sandbox.root() + macPath);
    }
};

} // namespace invtest
