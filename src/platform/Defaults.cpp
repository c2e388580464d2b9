// User defaults as one JSON object per domain, looked at on every get so that a change written
// through another object (or process) is seen at once. The managed layer is read-only.
#include "platform/Defaults.h"

#include "platform/Paths.h"

#include <map>
#include <sys/stat.h>

namespace platform {
namespace {

// One lock for every file-backed domain: two objects of one domain must not interleave
// their read-modify-write.
std::mutex& fileLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The file's object, parsed again only when the file changed since the last read (a rename
// over it gives a new inode, an edit a new size or time). Callers hold fileLock() for as long
// as they use the object.
const nlohmann::json& readObject(const std::string& file) {
    struct Cached {
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec mtime;
        nlohmann::json value;
    };
    static auto* cache = new std::map<std::string, Cached>;
    static const auto* none = new nlohmann::json(nlohmann::json::object());
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        cache->erase(file);
        return *none;
    }
    auto it = cache->find(file);
    if (it != cache->end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return it->second.value;
    std::string text;
    if (!readFile(file, text)) return *none;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) j = nlohmann::json::object();
    auto& entry = (*cache)[file];
    entry = Cached{st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::move(j)};
    return entry.value;
}

std::string safeName(std::string domain) {
    for (char& c : domain)
        if (c == '/') c = '_';
    if (domain.empty() || domain == "." || domain == "..") domain = "_" + domain;
    return domain;
}

class FileDefaults : public Defaults {
public:
    explicit FileDefaults(const std::string& domain)
        : userDir_(home() + "/Library/Preferences"),
          userFile_(userDir_ + "/" + safeName(domain) + ".json"),
          managedFile_(root() + "/Library/Managed Preferences/" + safeName(domain) + ".json") {
        // A write cut short by a kill leaves its temp file behind, with the settings as they stood.
        std::lock_guard g(fileLock());
        sweepTempFiles(userFile_);
    }

    std::optional<nlohmann::json> get(const std::string& key) const override {
        std::lock_guard g(fileLock());
        const auto& managed = readObject(managedFile_);
        if (auto it = managed.find(key); it != managed.end()) return *it;
        const auto& user = readObject(userFile_);
        if (auto it = user.find(key); it != user.end()) return *it;
        return std::nullopt;
    }

    // A value the file already holds is not written again: callers that store their state after
    // every poll cost no disk write while nothing changes.
    void set(const std::string& key, const nlohmann::json& value) override {
        std::lock_guard g(fileLock());
        const auto& current = readObject(userFile_);
        auto it = current.find(key);
        if (value.is_null() ? it == current.end() : it != current.end() && *it == value) return;
        auto user = current;
        if (value.is_null())
            user.erase(key);
        else
            user[key] = value;
        write(user);
    }

    void remove(const std::string& key) override {
        std::lock_guard g(fileLock());
        const auto& current = readObject(userFile_);
        if (!current.contains(key)) return;
        auto user = current;
        user.erase(key);
        write(user);
    }

    // Every change is on disk when set() returns.
    void synchronize() override {}

private:
    void write(const nlohmann::json& user) {
        makeDirs(userDir_, 0700);
        writeFileAtomic(userFile_, user.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
    }

    const std::string userDir_;
    const std::string userFile_;
    const std::string managedFile_;
};

} // namespace

std::shared_ptr<Defaults> makeFileDefaults(const std::string& domain) { return std::make_shared<FileDefaults>(domain); }
std::shared_ptr<Defaults> makeMemoryDefaults() { return std::make_shared<MemoryDefaults>(); }

std::optional<nlohmann::json> MemoryDefaults::get(const std::string& key) const {
    std::lock_guard g(m_);
    if (auto it = managed_.find(key); it != managed_.end()) return it->second;
    if (auto it = user_.find(key); it != user_.end()) return it->second;
    return std::nullopt;
}

void MemoryDefaults::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard g(m_);
    if (value.is_null())
        user_.erase(key);
    else
        user_[key] = value;
}

void MemoryDefaults::remove(const std::string& key) {
    std::lock_guard g(m_);
    user_.erase(key);
}

void MemoryDefaults::setManaged(const std::string& key, const nlohmann::json& value) {
    std::lock_guard g(m_);
    managed_[key] = value;
}

void MemoryDefaults::removeManaged(const std::string& key) {
    std::lock_guard g(m_);
    managed_.erase(key);
}

std::map<std::string, nlohmann::json> MemoryDefaults::userValues() const {
    std::lock_guard g(m_);
    return user_;
}

} // namespace platform
