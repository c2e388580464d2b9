#include "support/PlatformSandbox.h"

#include "platform/Paths.h"

PlatformSandbox::PlatformSandbox()
    : root_(dir_.path() + "/root"), home_(root_ + "/Users/alice"),
      previousRoot_(platform::root()), previousHome_(platform::home()),
      defaults_(std::make_shared<platform::MemoryDefaults>()),
      dataProtection_(std::make_shared<platform::MemorySecretStore>()),
      legacy_(std::make_shared<platform::MemorySecretStore>()),
      system_(std::make_shared<FixedSystemInfo>()) {
    platform::makeDirs(home_, 0700);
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
}
