// User defaults as one JSON object per domain, looked at on every get so that a change written
// through another object (or process) is seen at once. The managed layer is read-only.
//
// A user's file that is there but is not one JSON object (cut short by a full disk, edited by
// hand) or that can never be read (no permission, not a regular file) is never written over: it
// is moved aside as <domain>.damaged-<UTC time>.json and the domain starts again from its
// defaults. Where it cannot be moved, nothing is written until it can. A read that fails only for
// now (no descriptor left, no memory, EIO, EINTR) damages nothing: the file stays, the values it
// last held answer, a change is refused (set() says so), and the next call reads it again, as
// does a timer every few seconds, so that the failure's end is found and one that lasts is told
// also where nothing else reads the settings: once it has held for some seconds over several
// reads, the user is told, once a run. A file that has failed so from its first read has no last
// values: hasBeenRead() says so, and what answers meanwhile is only the built-in defaults.
#include "platform/Defaults.h"

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

struct Hooks {
    std::mutex m;
    std::function<void(const DefaultsReport&)> log;
    DefaultsFaults faults;
};

Hooks& hooks() {
    static auto* h = new Hooks;
    return *h;
}

// The test faults as they stand, copied so that a hook runs without the hooks' lock.
DefaultsFaults injectedFaults() {
    std::lock_guard g(hooks().m);
    return hooks().faults;
}

// One lock for every file-backed domain: two objects of one domain must not interleave
// their read-modify-write.
std::mutex& fileLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Holds fileLock(); what is noted while it is held goes to the log once it is released, so that
// a log which reads the defaults itself cannot wait on it. So do the steps put off with later().
class LockWithDeferredLog {
public:
    LockWithDeferredLog() : lock_(fileLock()) {}
    ~LockWithDeferredLog() {
        lock_.unlock();
        for (auto& step : later_) step();
        if (reports_.empty()) return;
        std::function<void(const DefaultsReport&)> sink;
        {
            std::lock_guard g(hooks().m);
            sink = hooks().log;
        }
        for (const auto& report : reports_) {
            if (sink)
                sink(report);
            else
                std::fputs(("defaults: " + report.line + "\n").c_str(), stderr);
        }
    }
    LockWithDeferredLog(const LockWithDeferredLog&) = delete;
    LockWithDeferredLog& operator=(const LockWithDeferredLog&) = delete;
    void note(std::string line, std::string movedTo = {}, std::string unreadable = {}) {
        reports_.push_back({std::move(line), std::move(movedTo), std::move(unreadable)});
    }
    void later(std::function<void()> step) { later_.push_back(std::move(step)); }

private:
    std::unique_lock<std::mutex> lock_;
    std::vector<DefaultsReport> reports_;
    std::vector<std::function<void()>> later_;
};

std::string utcStamp() {
    const double now = clock().now();
    const time_t t = static_cast<time_t>(std::floor(now));
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Renames `from` to `to` unless `to` exists.
bool renameNew(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a second link, then the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    if (::unlink(from.c_str()) == 0) return true;
    const int e = errno;
    ::unlink(to.c_str());
    errno = e;
    return false;
}

// "<dir>/<domain>.json" goes to "<dir>/<domain>.damaged-<UTC time>.json" (with "-2", "-3" … after
// the time when that name is taken); the new name, or "" with errno set.
std::string moveAside(const std::string& file) {
    if (const auto unmovable = injectedFaults().unmovable; unmovable && unmovable(file)) {
        errno = EACCES;
        return "";
    }
    const std::string base = file.size() > 5 && file.compare(file.size() - 5, 5, ".json") == 0
                                 ? file.substr(0, file.size() - 5)
                                 : file;
    const std::string stamp = base + ".damaged-" + utcStamp();
    for (int n = 1; n <= 100; ++n) {
        const std::string to = stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".json";
        if (renameNew(file, to)) return to;
        if (errno != EEXIST) return "";
    }
    errno = EEXIST;
    return "";
}

// A read failure that stays until someone changes the file or its permissions. Any other (no
// descriptor left, no memory, EIO, EINTR, ...) may pass by the next call.
bool staysUntilTheFileChanges(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EINVAL:  // not a regular file, as readFile() says
    case ENXIO:   // a socket
    case EFBIG:   // past readFile()'s bound: no settings file is that large
        return true;
    default:
        return false;
    }
}

enum class Layer { User, Managed };

// A file's object as last read, with what the file looked like then.
struct Cached {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    nlohmann::json value;
    bool damaged;
};

std::map<std::string, Cached>& cache() {
    static auto* c = new std::map<std::string, Cached>;
    return *c;
}

// What a layer answers with, whether that is what its file holds now (only then may a change be
// written over the file), and whether the file has been read at all (else the answer is nothing
// the file said).
struct Reading {
    const nlohmann::json* values;  // never null
    bool current;
    bool known;
};

// A failure for now that has held over this many reads and this many seconds is told to the user.
constexpr int kReadsBeforeTelling = 3;
constexpr double kSecondsBeforeTelling = 10;
// While it holds, the file is read again this often.
constexpr double kSecondsBetweenRetries = 5;

// The file's object, parsed again only when the file changed since the last read (a rename
// over it gives a new inode, an edit a new size or time). While a file cannot be read for now,
// what it last held answers, not current: what it holds now is unknown, so nothing may be written
// over it. The same for a user's file that is damaged and could not be moved aside, which answers
// nothing. A damaged managed file counts as empty and stays where it is. Callers hold the lock for
// as long as they use the object.
Reading readObject(const std::string& file, Layer layer, LockWithDeferredLog& held) {
    static const auto* none = new nlohmann::json(nlohmann::json::object());
    struct Outage {
        double since;  // uptime
        int reads;
        double retryDue;  // uptime of the timer's next read; past: none is armed
    };
    static auto* outages = new std::map<std::string, Outage>;  // said once in the log until it ends
    static auto* told = new std::set<std::string>;              // said once to the user
    static auto* everRead = new std::set<std::string>;          // read (or found absent) at least once
    auto& cached = cache();
    auto readable = [&] {
        outages->erase(file);
        everRead->insert(file);
    };
    auto forNow = [&](const std::string& what) -> Reading {
        const double now = clock().uptime();
        auto [outage, first] = outages->try_emplace(file, Outage{now, 0, 0});
        if (first)
            held.note("settings file " + file + " " + what + "; left as it is, " +
                      (layer == Layer::User ? "the settings last read stand and no setting is stored until it can"
                                            : "the managed settings last read stand"));
        ++outage->second.reads;
        if (layer == Layer::User && outage->second.reads >= kReadsBeforeTelling &&
            now - outage->second.since >= kSecondsBeforeTelling && told->insert(file).second)
            held.note("settings file " + file + " still cannot be read after " + std::to_string(outage->second.reads) +
                          " reads; the user is told that changes are not stored",
                      {}, file);
        // The next read is the timer's, unless one is on its way. A timer lost with a dispatch
        // that went away is armed again by the next read after its time.
        if (outage->second.retryDue <= now) {
            outage->second.retryDue = now + kSecondsBetweenRetries;
            held.later([file, layer] {
                dispatch().global().after(kSecondsBetweenRetries, [file, layer] {
                    LockWithDeferredLog again;
                    readObject(file, layer, again);
                });
            });
        }
        auto it = cached.find(file);
        return {it != cached.end() && !it->second.damaged ? &it->second.value : none, false, everRead->count(file) > 0};
    };
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR) {
            cached.erase(file);
            readable();
            return {none, true, true};
        }
        // The file may be there behind a folder that cannot be searched.
        return forNow("cannot be looked at (" + std::string(std::strerror(e)) + ")");
    }
    auto it = cached.find(file);
    const bool same = it != cached.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
                      it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
                      it->second.mtime.tv_nsec == st.st_mtim.tv_nsec;
    if (same && !it->second.damaged) {
        readable();
        return {&it->second.value, true, true};
    }
    if (!same) {
        std::string text;
        const auto readError = injectedFaults().readError;
        int e = readError ? readError(file) : 0;
        if (e == 0) readFile(file, text, &e);
        if (e == ENOENT) {  // removed since
            cached.erase(file);
            readable();
            return {none, true, true};
        }
        if (e != 0 && !staysUntilTheFileChanges(e))
            return forNow("cannot be read for now (" + std::string(std::strerror(e)) + ")");
        readable();
        if (e == 0) {
            auto j = nlohmann::json::parse(text, nullptr, false);
            if (j.is_object()) {
                auto& entry = cached[file];
                entry = Cached{st.st_dev, st.st_ino, st.st_size, st.st_mtim, std::move(j), false};
                return {&entry.value, true, true};
            }
        }
    }
    if (layer == Layer::Managed) {
        if (!same) {
            held.note("managed settings file " + file + " cannot be read or is not a JSON object; ignored");
            cached[file] = Cached{st.st_dev, st.st_ino, st.st_size, st.st_mtim, nlohmann::json::object(), true};
        }
        return {none, true, true};
    }
    // A user's file that failed before is tried again each time: the folder may be writable now.
    const std::string aside = moveAside(file);
    if (!aside.empty()) {
        cached.erase(file);
        held.note("settings file " + file + " cannot be read or is not a JSON object; moved to " + aside +
                      ", going on with defaults",
                  aside);
        return {none, true, true};
    }
    if (!same) {
        held.note("settings file " + file + " cannot be read or is not a JSON object and cannot be moved aside (" +
                  std::strerror(errno) + "); left as it is, no setting is stored until it is fixed");
        cached[file] = Cached{st.st_dev, st.st_ino, st.st_size, st.st_mtim, nlohmann::json::object(), true};
    }
    return {none, false, true};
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
        LockWithDeferredLog held;
        const auto* managed = readObject(managedFile_, Layer::Managed, held).values;
        if (auto it = managed->find(key); it != managed->end()) return *it;
        const auto* user = readObject(userFile_, Layer::User, held).values;
        if (auto it = user->find(key); it != user->end()) return *it;
        return std::nullopt;
    }

    // A value the file already holds is not written again: callers that store their state after
    // every poll cost no disk write while nothing changes.
    bool set(const std::string& key, const nlohmann::json& value) override {
        LockWithDeferredLog held;
        const auto current = readObject(userFile_, Layer::User, held);
        if (!current.current) return false;
        auto it = current.values->find(key);
        if (value.is_null() ? it == current.values->end() : it != current.values->end() && *it == value) return true;
        auto user = *current.values;
        if (value.is_null())
            user.erase(key);
        else
            user[key] = value;
        return write(std::move(user), held);
    }

    bool remove(const std::string& key) override { return set(key, nullptr); }

    // Every change is on disk when set() returns.
    void synchronize() override {}

    bool hasBeenRead() const override {
        LockWithDeferredLog held;
        const bool managed = readObject(managedFile_, Layer::Managed, held).known;
        return readObject(userFile_, Layer::User, held).known && managed;
    }

private:
    bool write(nlohmann::json user, LockWithDeferredLog& held) {
        // Said once for each file until a write to it goes through (callers hold the lock).
        static auto* failing = new std::set<std::string>;
        errno = 0;
        if (!makeDirs(userDir_, 0700) ||
            !writeFileAtomic(userFile_, user.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                             0600)) {
            const int e = errno;
            if (failing->insert(userFile_).second)
                held.note("settings file " + userFile_ + " cannot be written" +
                          (e ? " (" + std::string(std::strerror(e)) + ")" : "") + "; the change is not stored");
            return false;
        }
        failing->erase(userFile_);
        // What was written answers while the file cannot be read back; no file has size -1, so
        // the next call reads it.
        cache()[userFile_] = Cached{0, 0, -1, {}, std::move(user), false};
        return true;
    }

    const std::string userDir_;
    const std::string userFile_;
    const std::string managedFile_;
};

} // namespace

std::shared_ptr<Defaults> makeFileDefaults(const std::string& domain) { return std::make_shared<FileDefaults>(domain); }
std::shared_ptr<Defaults> makeMemoryDefaults() { return std::make_shared<MemoryDefaults>(); }

void setDefaultsLog(std::function<void(const DefaultsReport&)> sink) {
    std::lock_guard g(hooks().m);
    hooks().log = std::move(sink);
}

void setDefaultsFaults(DefaultsFaults faults) {
    std::lock_guard g(hooks().m);
    hooks().faults = std::move(faults);
}

std::optional<nlohmann::json> MemoryDefaults::get(const std::string& key) const {
    std::lock_guard g(m_);
    if (auto it = managed_.find(key); it != managed_.end()) return it->second;
    if (auto it = user_.find(key); it != user_.end()) return it->second;
    return std::nullopt;
}

bool MemoryDefaults::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard g(m_);
    if (value.is_null())
        user_.erase(key);
    else
        user_[key] = value;
    return true;
}

bool MemoryDefaults::remove(const std::string& key) {
    std::lock_guard g(m_);
    user_.erase(key);
    return true;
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
