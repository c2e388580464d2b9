#pragma once
// Generic-password items: two tiers, data-protection and legacy keychain. Behind Keychain.
#include <memory>
#include <optional>
#include <string>

namespace platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;
    // Adds a new item; fails when one exists already or the store cannot be written.
    virtual bool add(const std::string& service, const std::string& account, const std::string& data) = 0;
    virtual bool remove(const std::string& service, const std::string& account) = 0;
};

enum class SecretTier { DataProtection, Legacy };

SecretStore& secretStore(SecretTier tier);
std::shared_ptr<SecretStore> setSecretStore(SecretTier tier, std::shared_ptr<SecretStore> s);
// A 0600 file per tier in a 0700 folder under the user's home, replaced atomically.
std::shared_ptr<SecretStore> makeFileSecretStore(SecretTier tier);
std::shared_ptr<SecretStore> makeMemorySecretStore();

} // namespace platform
