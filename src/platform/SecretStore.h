#pragma once
// Generic-password items: two tiers, data-protection and legacy keychain. Behind Keychain.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

namespace platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;
    // Adds a new item; fails when one exists already or the store cannot be written.
    virtual bool add(const std::string& service, const std::string& account, const std::string& data) = 0;
    virtual bool remove(const std::string& service, const std::string& account) = 0;
    // Replaces the data of an existing item in one step: a reader finds the old data or the new,
    // never no item. Fails when there is no such item or the store cannot be written.
    virtual bool update(const std::string& service, const std::string& account, const std::string& data) = 0;
};

enum class SecretTier { DataProtection, Legacy };

SecretStore& secretStore(SecretTier tier);
std::shared_ptr<SecretStore> setSecretStore(SecretTier tier, std::shared_ptr<SecretStore> s);
// A 0600 file per tier in a 0700 folder under the user's home, replaced atomically.
std::shared_ptr<SecretStore> makeFileSecretStore(SecretTier tier);
std::shared_ptr<SecretStore> makeMemorySecretStore();

// In-memory store (tests) with failure injection: a failX flag makes that call fail
// (find: nullopt, add/remove/update: false) without touching the items. Thread-safe.
class MemorySecretStore : public SecretStore {
public:
    std::optional<std::string> find(const std::string& service, const std::string& account) override;
    bool add(const std::string& service, const std::string& account, const std::string& data) override;
    bool remove(const std::string& service, const std::string& account) override;
    bool update(const std::string& service, const std::string& account, const std::string& data) override;

    std::atomic<bool> failFind{false};
    std::atomic<bool> failAdd{false};
    std::atomic<bool> failRemove{false};
    std::atomic<bool> failUpdate{false};

    using Items = std::map<std::pair<std::string, std::string>, std::string>;  // (service, account) -> data
    Items items() const;

private:
    mutable std::mutex m_;
    Items items_;
};

} // namespace platform
