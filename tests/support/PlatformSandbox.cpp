#include "support/PlatformSandbox.h"

#include "platform/Paths.h"

#include <cstdlib>

PlatformSandbox::PlatformSandbox()
    : root_(dir_.path() + "/root"), home_(root_ + "/Users/alice"),
      previousRoot_(platform::root()), previousHome_(platform::home()),
      defaults_(std::make_shared<platform::MemoryDefaults>()),
      dataProtection_(std::make_shared<platform::MemorySecretStore>()),
      legacy_(std::make_shared<platform::MemorySecretStore>()),
      system_(std::make_shared<FixedSystemInfo>()) {
    platform::makeDirs(home_, 0700);
    // Private folders are made, and swept at a tray's start, in the sandbox's own temp folder.
    if (const char* t = std::getenv("TMPDIR")) previousTmp_ = t;
    platform::makeDirs(dir_.path() + "/tmp", 0700);
    ::setenv("TMPDIR", (dir_.path() + "/tmp").c_str(), 1);
    platform::setRoot(root_);
    platform::setHome(home_);
    previousDefaults_ = platform::setDefaults(defaults_);
    previousDataProtection_ = platform::setSecretStore(platform::SecretTier::DataProtection, dataProtection_);
    previousLegacy_ = platform::setSecretStore(platform::SecretTier::Legacy, legacy_);
    previousSystem_ = platform::setSystemInfo(system_);
}

PlatformSandbox::~PlatformSandbox() {
    platform::setSystemInfo(previousSystem_);
    platform::setSecretStore(platform::SecretTier::Legacy, previousLegacy_);
    platform::setSecretStore(platform::SecretTier::DataProtection, previousDataProtection_);
    platform::setDefaults(previousDefaults_);
    platform::setHome(previousHome_);
    platform::setRoot(previousRoot_);
    if (previousTmp_) ::setenv("TMPDIR", previousTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
}
