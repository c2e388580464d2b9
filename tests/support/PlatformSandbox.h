#pragma once
// Points the platform at a private temp folder and at in-memory fakes for its lifetime, and
// restores everything on destruction:
//   - Paths root = <tmp>/root (so path("/Library/x") lands there), home = <tmp>/root/Users/alice
//   - TMPDIR = <tmp>/tmp, where private folders are made
//   - MemoryDefaults, two MemorySecretStores, FixedSystemInfo installed in the registry
// Dispatch and Clock are left alone: add a VirtualTime next to it when the test needs time.
//
//     PlatformSandbox sb;
//     sb.defaults().setManaged("Server", "https://x");
//     sb.secrets(platform::SecretTier::Legacy).failAdd = true;
//     sb.system().euidValue = 0;   // act as root
#include "platform/Defaults.h"
#include "platform/SecretStore.h"
#include "support/FakeSystemInfo.h"
#include "support/TempDir.h"

#include <memory>
#include <optional>
#include <string>

class PlatformSandbox {
public:
    PlatformSandbox();
    ~PlatformSandbox();
    PlatformSandbox(const PlatformSandbox&) = delete;
    PlatformSandbox& operator=(const PlatformSandbox&) = delete;

    const std::string& root() const { return root_; }
    const std::string& home() const { return home_; }
    const std::string& tempDir() const { return dir_.path(); }  // holds root/ and scratch space

    platform::MemoryDefaults& defaults() { return *defaults_; }
    platform::MemorySecretStore& secrets(platform::SecretTier tier) {
        return tier == platform::SecretTier::DataProtection ? *dataProtection_ : *legacy_;
    }
    FixedSystemInfo& system() { return *system_; }

private:
    TempDir dir_;
    std::string root_, home_;
    std::string previousRoot_, previousHome_;
    std::optional<std::string> previousTmp_;
    std::shared_ptr<platform::MemoryDefaults> defaults_;
    std::shared_ptr<platform::MemorySecretStore> dataProtection_, legacy_;
    std::shared_ptr<FixedSystemInfo> system_;
    std::shared_ptr<platform::Defaults> previousDefaults_;
    std::shared_ptr<platform::SecretStore> previousDataProtection_, previousLegacy_;
    std::shared_ptr<platform::SystemInfo> previousSystem_;
};
