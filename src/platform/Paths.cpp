#include "platform/Paths.h"

#include "platform/Crypto.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

struct Places {
    std::mutex m;
    std::optional<std::string> root;
    std::optional<std::string> home;
    // A test's stand-in for the running executable: its path, and the file opened when the test
    // named it.
    std::optional<std::string> executable;
    int image = -1;
};

Places& places() {
    static Places* p = new Places;  // read by threads that may outlive static destruction
    return *p;
}

std::string stripTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string envRoot() {
    const char* r = std::getenv("QV_ROOT");
    std::string s = r ? r : "";
    s = stripTrailingSlashes(s);
    return s == "/" ? "" : s;
}

std::string envHome() {
    // A relative HOME would put settings and secrets under whatever folder the process started
    // in: only an absolute one is taken, otherwise the password database decides.
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return stripTrailingSlashes(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return stripTrailingSlashes(found->pw_dir);
    return "/";
}

std::string parentOf(const std::string& file) {
    auto slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}


std::string hexSuffix() { return crypto::hex(crypto::randomBytes(6)); }

bool writeBytes(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

const char* rootGroup() {
#ifdef __APPLE__
    return "wheel";
#else
    return "root";
#endif
}

std::string root() {
    auto& p = places();
    std::lock_guard g(p.m);
    if (!p.root) p.root = envRoot();
    return *p.root;
}

std::string home() {
    auto& p = places();
    std::lock_guard g(p.m);
    if (!p.home) p.home = envHome();
    return *p.home;
}

std::string homeFromEnvironment() { return envHome(); }

void setRoot(const std::string& r) {
    auto& p = places();
    std::lock_guard g(p.m);
    std::string s = stripTrailingSlashes(r);
    p.root = s == "/" ? "" : s;
}

void setHome(const std::string& h) {
    auto& p = places();
    std::lock_guard g(p.m);
    p.home = stripTrailingSlashes(h);
}

std::string path(const std::string& macPath) {
    if (macPath == "~") return home();
    if (macPath.rfind("~/", 0) == 0) return home() + macPath.substr(1);
    if (!macPath.empty() && macPath[0] == '/') return root() + macPath;
    return macPath;
}

bool writeFileAtomic(const std::string& file, const std::string& data, unsigned mode) {
    const std::string dir = parentOf(file);
    auto slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (base.empty()) return false;

    // The temp file is new (O_EXCL) and has its final mode from the first byte; the umask can
    // only take permissions away.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir + "/." + base + ".tmp-" + hexSuffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode & 07777));
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // the rename itself survives a crash
        ::close(dfd);
    }
    return true;
}

void sweepTempFiles(const std::string& file, double olderThan) {
    const std::string dir = parentOf(file);
    auto slash = file.rfind('/');
    const std::string prefix = "." + (slash == std::string::npos ? file : file.substr(slash + 1)) + ".tmp-";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const double age = double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
        if (age >= olderThan) ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

std::optional<std::string> readRegularFile(const std::string& file, size_t max, bool followLinks, int* error) {
    auto fail = [error](int e) -> std::optional<std::string> {
        if (error) *error = e;
        return std::nullopt;
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) return fail(errno);
    int e = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = EINVAL;
    else if (uint64_t(st.st_size) > max)
        e = EFBIG;
    std::string data;
    char buf[65536];
    while (e == 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        if (n <= 0) break;
        data.append(buf, size_t(n));
        if (data.size() > max) e = EFBIG;  // it may have grown since
    }
    ::close(fd);
    if (e != 0) return fail(e);
    return data;
}

bool readFile(const std::string& file, std::string& out, int* error) {
    auto data = readRegularFile(file, readFileBound, true, error);
    if (!data) return false;
    out = std::move(*data);
    return true;
}

bool makeDirs(const std::string& dir, unsigned mode) {
    if (dir.empty()) return false;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string parent = parentOf(stripTrailingSlashes(dir));
    if (parent != dir && parent != "." && parent != "/" && !makeDirs(parent, mode)) return false;
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode & 07777)) == 0) return true;
    return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const std::string& data) { return writeBytes(fd, data.data(), data.size()); }

CopyFault copyDescriptor(int from, int to) {
    std::vector<char> block(size_t(1) << 16);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CopyFault::read;
        if (n == 0) return CopyFault::none;
        if (!writeBytes(to, block.data(), size_t(n))) return CopyFault::write;
        at += n;
    }
}

std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    return stripTrailingSlashes((t && *t) ? t : "/tmp");
}

const std::vector<std::string>& privateFolderPrefixes() {
    // VPN configuration, RMM jobs (and the UniFi cookie jar), elevation actions, Screen Sharing,
    // the admin-rights setup code, assistant fixes, FileVault, the support bundle and updates.
    static const std::vector<std::string> prefixes = {"qvvpn-", "qvrmm-", "qvel-",  "qvss-",    "qvzm-",
                                                      "qvai-",  "qv-fv-", "qvbundle", "qvupdate-"};
    return prefixes;
}

void removeEntry(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dir, name.c_str(), 0);
        return;
    }
    // Entered without following a link: a link put in the folder's place since the look is not.
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
        removeContents(sub);
        ::close(sub);
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

void removeContents(int dir) {
    // Read through a description of its own: `dir`'s offset stays, and closing it releases no
    // lock held through `dir`.
    const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return;
    DIR* d = ::fdopendir(own);
    if (!d) {
        ::close(own);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    for (const auto& name : names) removeEntry(::dirfd(d), name);
    ::closedir(d);
}

size_t sweepPrivateFolders(const std::vector<std::string>& prefixes) {
    const std::string dir = tempFolder();
    const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return 0;
    DIR* d = ::fdopendir(top);
    if (!d) {
        ::close(top);
        return 0;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        for (const auto& prefix : prefixes)
            if (!prefix.empty() && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
                names.push_back(name);
                break;
            }
    }
    size_t removed = 0;
    for (const auto& name : names) {
        // Opened without following a link, checked and locked through that descriptor: what is
        // emptied is the folder that was checked. A live process holds its folder's lock, so only
        // a folder whose process has ended is taken, and the lock is kept until the folder is gone.
        const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        struct stat st {};
        if (::fstat(sub, &st) == 0 && st.st_uid == ::geteuid() && ::flock(sub, LOCK_EX | LOCK_NB) == 0) {
            removeContents(sub);
            if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) == 0) ++removed;
        }
        ::close(sub);
    }
    ::closedir(d);
    return removed;
}

PrivateFolder::PrivateFolder(const std::string& prefix) {
    const std::string dir = tempFolder();
    // Another process's sweep may take the new folder between mkdtemp and the lock: it is then
    // held by that sweep or already gone, and another one is made.
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
        std::string templ = dir + "/" + prefix + "XXXXXX";
        if (!::mkdtemp(templ.data())) return;  // mkdtemp makes it 0700
        const int fd = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ::rmdir(templ.c_str());
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool swept = errno == EWOULDBLOCK;
            ::close(fd);
            if (swept) continue;  // the sweep that holds it removes it
            ::rmdir(templ.c_str());  // an unlocked folder would not be safe from a sweep
            return;
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(templ.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino && held.st_uid == ::geteuid() && (held.st_mode & 077) == 0) {
            fd_ = fd;
            path_ = templ;
        } else {
            ::close(fd);
        }
    }
}

PrivateFolder::~PrivateFolder() { remove(); }

std::string PrivateFolder::file(const std::string& name) const { return ok() ? path_ + "/" + name : std::string(); }

bool PrivateFolder::write(const std::string& name, const std::string& data) const {
    if (!ok()) return false;
    const std::string p = file(name);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool good = writeAll(fd, data);
    if (::close(fd) != 0) good = false;
    if (!good) ::unlink(p.c_str());
    return good;
}

void PrivateFolder::remove() {
    if (path_.empty()) return;
    // Emptied through the descriptor, wherever the folder has been moved; then whatever stands
    // at its name goes, a link without being followed.
    removeContents(fd_);
    const int parent = ::open(parentOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
        removeEntry(parent, path_.substr(path_.rfind('/') + 1));
        ::close(parent);
    }
    ::close(fd_);  // the lock goes only with the folder
    fd_ = -1;
    path_.clear();
}

std::string executablePath() {
    {
        auto& p = places();
        std::lock_guard g(p.m);
        if (p.executable) return *p.executable;
    }
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, static_cast<size_t>(n));
    // A replaced executable still runs; the path is where its successor stands.
    const std::string deleted = " (deleted)";
    if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
        p.resize(p.size() - deleted.size());
    return p;
}

int openRunningImage() {
    {
        auto& p = places();
        std::lock_guard g(p.m);
        if (p.executable) return p.image < 0 ? -1 : ::fcntl(p.image, F_DUPFD_CLOEXEC, 0);
    }
    // The kernel's link to the mapped file itself, not to a path: a file renamed over the path
    // later is not what this opens.
    return ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}

void setRunningExecutableForTests(std::optional<std::string> executable) {
    auto& p = places();
    std::lock_guard g(p.m);
    if (p.image >= 0) ::close(p.image);
    p.image = executable && !executable->empty() ? ::open(executable->c_str(), O_RDONLY | O_CLOEXEC) : -1;
    p.executable = std::move(executable);
}

} // namespace platform
