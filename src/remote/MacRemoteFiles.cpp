// Remote file operations: browse folders, read and write files in chunks of at most 256 KiB,
// with the access rights of the user the agent runs as.
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "remote/MacRemote.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kMaxChunk = 262'144;

JsonDict failure(const char* message) { return JsonDict{{"ok", false}, {"error", message}}; }

std::string param(const JsonDict& p, const char* key) {
    return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : std::string();
}

int64_t intParam(const JsonDict& p, const char* key) {
    if (!p.contains(key) || !p[key].is_number()) return 0;
    double v = p[key].get<double>();
    if (!std::isfinite(v)) return 0;
    return static_cast<int64_t>(std::clamp(v, -9.0e18, 9.0e18));
}

bool boolParam(const JsonDict& p, const char* key) {
    if (!p.contains(key)) return false;
    if (p[key].is_boolean()) return p[key].get<bool>();
    if (p[key].is_number()) return p[key].get<double>() != 0;
    return false;
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool isFolder(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool existsNoFollow(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

JsonDict roots() {
    JsonDict items = JsonDict::array();
    items.push_back({{"name", "Macintosh HD"}, {"type", "drive"}, {"path", "/"}});
    std::string user = platform::systemInfo().userName();
    std::string home = platform::home();
    items.push_back({{"name", (user.empty() ? std::string("Home") : user) + " (Home)"}, {"type", "dir"}, {"path", home}});
    for (const char* name : {"Desktop", "Documents", "Downloads"}) {
        std::string path = join(home, name);
        if (isFolder(path)) items.push_back({{"name", name}, {"type", "dir"}, {"path", path}});
    }
    std::string volumes = platform::path("/Volumes");
    std::vector<std::string> names;
    if (DIR* d = opendir(volumes.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string path = volumes + "/" + n;
        if (isFolder(path)) items.push_back({{"name", n}, {"type", "drive"}, {"path", path}});
    }
    return JsonDict{{"ok", true}, {"items", items}};
}

JsonDict list(const JsonDict& p) {
    std::string path = param(p, "path");
    if (path.empty()) path = "/";
    if (!isFolder(path)) return failure("That folder is not there.");
    DIR* d = opendir(path.c_str());
    if (!d) return failure("That folder could not be opened.");
    JsonDict items = JsonDict::array();
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        std::string full = join(path, name);
        struct stat st{};
        if (stat(full.c_str(), &st) != 0) continue;  // a broken link
        JsonDict item{{"name", name}, {"path", full}, {"type", S_ISDIR(st.st_mode) ? "dir" : "file"}};
        if (!S_ISDIR(st.st_mode)) {
            item["size"] = static_cast<int64_t>(st.st_size);
            item["mtime"] = static_cast<int64_t>(st.st_mtim.tv_sec);
        }
        items.push_back(std::move(item));
    }
    closedir(d);
    return JsonDict{{"ok", true}, {"items", items}};
}

JsonDict read(const JsonDict& p) {
    std::string path = param(p, "path");
    int64_t offset = std::max<int64_t>(intParam(p, "offset"), 0);
    int64_t len = std::clamp<int64_t>(intParam(p, "len"), 1, kMaxChunk);
    if (path.empty() || !existsNoFollow(path)) return failure("That file is not there.");
    // Opening a FIFO or a device could wait for ever and hold up the session: open without
    // waiting and read regular files only.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return failure("That file could not be read.");
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failure("That file could not be read.");
    }
    std::string bytes(static_cast<size_t>(len), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(got);
    return JsonDict{{"ok", true}, {"data", platform::crypto::base64Encode(bytes)}, {"eof", got < static_cast<size_t>(len)}};
}

JsonDict write(const JsonDict& p) {
    std::string path = param(p, "path");
    int64_t offset = intParam(p, "offset");
    bool overwrite = boolParam(p, "overwrite");
    if (path.empty()) return failure("No file name.");
    std::string data;
    std::string text = param(p, "data");
    if (!text.empty()) {
        auto decoded = platform::crypto::base64Decode(text);
        if (!decoded || decoded->empty()) return failure("The upload chunk was corrupt.");
        data = std::move(*decoded);
    }
    auto writeAll = [](int fd, const std::string& bytes, off_t at) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    if (offset <= 0) {
        if (exists(path) && !overwrite) return failure("A file with that name is already there.");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return failure("The file could not be created here.");
        bool ok = writeAll(fd, data, 0);
        ok = close(fd) == 0 && ok;
        if (!ok) return failure("The file could not be created here.");
        return JsonDict{{"ok", true}};
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failure("The file could not be written.");
    bool ok = writeAll(fd, data, static_cast<off_t>(offset));
    ok = close(fd) == 0 && ok;
    if (!ok) return failure("The file could not be written.");
    return JsonDict{{"ok", true}};
}

} // namespace

JsonDict MacRemote::handleFileOp(const std::string& op, const JsonDict& params) {
    const JsonDict& p = params.is_object() ? params : JsonDict::object();
    if (op == "roots") return roots();
    if (op == "list") return list(p);
    if (op == "read") return read(p);
    if (op == "write") return write(p);
    return failure("That file action is not available.");
}
