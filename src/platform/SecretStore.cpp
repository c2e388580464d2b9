// Secrets per user in a 0600 file inside a 0700 folder, {service: {account: base64(data)}},
// replaced atomically on every change.
#include "platform/SecretStore.h"

#include "platform/Crypto.h"
#include "platform/Paths.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex& storeLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

class FileSecretStore : public SecretStore {
public:
    explicit FileSecretStore(SecretTier tier)
        : dir_(home() + "/Library/Keychains"),
          file_(dir_ + (tier == SecretTier::DataProtection ? "/qv-secrets-dataprotection.json"
                                                           : "/qv-secrets-legacy.json")) {
        // A write cut short by a kill leaves its temp file, with every secret as they stood then.
        std::lock_guard g(storeLock());
        sweepTempFiles(file_);
    }

    std::optional<std::string> find(const std::string& service, const std::string& account) override {
        std::lock_guard g(storeLock());
        auto all = load();
        if (!all) return std::nullopt;
        auto s = all->find(service);
        if (s == all->end() || !s->is_object()) return std::nullopt;
        auto a = s->find(account);
        if (a == s->end() || !a->is_string()) return std::nullopt;
        return crypto::base64Decode(a->get<std::string>());
    }

    bool add(const std::string& service, const std::string& account, const std::string& data) override {
        std::lock_guard g(storeLock());
        auto all = load();
        if (!all) return false;  // an unreadable store is never overwritten: it may hold other secrets
        auto& s = (*all)[service];
        if (!s.is_object()) s = nlohmann::json::object();
        if (s.contains(account)) return false;
        s[account] = crypto::base64Encode(data);
        return save(*all);
    }

    bool remove(const std::string& service, const std::string& account) override {
        std::lock_guard g(storeLock());
        auto all = load();
        if (!all) return false;
        auto s = all->find(service);
        if (s == all->end() || !s->is_object() || s->erase(account) == 0) return false;
        if (s->empty()) all->erase(s);
        return save(*all);
    }

    bool update(const std::string& service, const std::string& account, const std::string& data) override {
        std::lock_guard g(storeLock());
        auto all = load();
        if (!all) return false;
        auto s = all->find(service);
        if (s == all->end() || !s->is_object() || !s->contains(account)) return false;
        (*s)[account] = crypto::base64Encode(data);
        return save(*all);
    }

private:
    // The items; an empty object when there is no file yet, nullopt when the file is unusable.
    std::optional<nlohmann::json> load() const {
        std::string text;
        if (!readFile(file_, text)) {
            if (::access(file_.c_str(), F_OK) != 0 && errno == ENOENT) return nlohmann::json::object();
            return std::nullopt;
        }
        // Items that someone else could have planted are not trusted.
        struct stat st{};
        if (::stat(file_.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
            return std::nullopt;
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object()) return std::nullopt;
        return j;
    }

    bool save(const nlohmann::json& all) const {
        if (!makeDirs(dir_, 0700)) return false;
        return writeFileAtomic(file_, all.dump() + "\n", 0600);
    }

    const std::string dir_;
    const std::string file_;
};

} // namespace

std::shared_ptr<SecretStore> makeFileSecretStore(SecretTier tier) { return std::make_shared<FileSecretStore>(tier); }
std::shared_ptr<SecretStore> makeMemorySecretStore() { return std::make_shared<MemorySecretStore>(); }

std::optional<std::string> MemorySecretStore::find(const std::string& service, const std::string& account) {
    if (failFind) return std::nullopt;
    std::lock_guard g(m_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemorySecretStore::add(const std::string& service, const std::string& account, const std::string& data) {
    if (failAdd) return false;
    std::lock_guard g(m_);
    return items_.emplace(std::make_pair(service, account), data).second;
}

bool MemorySecretStore::remove(const std::string& service, const std::string& account) {
    if (failRemove) return false;
    std::lock_guard g(m_);
    return items_.erase({service, account}) > 0;
}

bool MemorySecretStore::update(const std::string& service, const std::string& account, const std::string& data) {
    if (failUpdate) return false;
    std::lock_guard g(m_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return false;
    it->second = data;
    return true;
}

MemorySecretStore::Items MemorySecretStore::items() const {
    std::lock_guard g(m_);
    return items_;
}

} // namespace platform
