#pragma once
// Absolute macOS paths are placed under a root prefix (QV_ROOT, default empty) and "~" is the
// home folder (HOME when it is an absolute path, else the user's home in the password database).
// Tests point both at a temp folder.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The path as this machine sees it: "/Library/..." becomes root + "/Library/...", "~/x" becomes home + "/x".
std::string path(const std::string& macPath);
std::string home();
// The home folder as this process's environment gives it: home() takes it at its first call
// unless setHome() came first.
std::string homeFromEnvironment();
std::string root();
void setRoot(const std::string& root);
void setHome(const std::string& home);
// The group that owns root's own files: "wheel" on a Mac, "root" here (chown root:<group>).
const char* rootGroup();

// Writes `data` to `file` through a temp file and rename, created with `mode` from the first byte.
bool writeFileAtomic(const std::string& file, const std::string& data, unsigned mode = 0644);
// A regular file of at most `max` bytes, whole; nothing else: a FIFO is never waited on, and a
// link is followed only when `followLinks`. On failure `*error`, when given, says why: the
// errno of the open or the read, EINVAL for what is not a regular file, EFBIG past `max`.
std::optional<std::string> readRegularFile(const std::string& file, size_t max, bool followLinks = true,
                                           int* error = nullptr);
// readRegularFile() of at most readFileBound bytes; `out` is left as it was on failure.
bool readFile(const std::string& file, std::string& out, int* error = nullptr);
// Far above any file read whole here, and what a link to a huge or endless one costs at most (a
// /proc file says it holds 0 bytes).
inline constexpr size_t readFileBound = size_t(64) << 20;
// Removes the temp files that writeFileAtomic left beside `file` when a write was cut short (the
// process killed between creating and renaming them), once they are `olderThan` seconds old: they
// may hold an older copy of what the file holds. Only this user's own temp files go.
void sweepTempFiles(const std::string& file, double olderThan = 5);
bool makeDirs(const std::string& dir, unsigned mode = 0755);
// The running executable's own path ("" when it cannot be read).
std::string executablePath();
// A read-only descriptor on the running executable's own bytes: the file this process was
// started from, also after another file was put at its path (which whoever owns the folder can
// do at any time). A Mac build keeps the descriptor only when the file it opened is the one its
// code was mapped from. -1 when there is none; the caller closes it.
int openRunningImage();
// Tests: the file at `executable` as it stands now takes the running executable's place in
// executablePath() and openRunningImage(), opened at once as exec opens it (a file put at that
// path later is not it); "" stands for an executable whose path cannot be read; nothing
// (std::nullopt) brings back the real one.
void setRunningExecutableForTests(std::optional<std::string> executable);
// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool writeAll(int fd, const std::string& data);
// Copies what `from` holds from its start into `to`, block by block, without moving `from`'s
// offset. On failure it says which side failed; errno says why.
enum class CopyFault { none, read, write };
CopyFault copyDescriptor(int from, int to);

// The user's temporary folder: $TMPDIR, else /tmp, without a trailing slash.
std::string tempFolder();

// How the names of the private folders that this program makes in the temporary folder begin:
// each holds, while it lives, a key, a script, a password or a setup code.
const std::vector<std::string>& privateFolderPrefixes();

// Removes from the temporary folder what a killed process left behind: the folders whose names
// begin with one of `prefixes`, that belong to this user and that no live process holds (each
// PrivateFolder keeps a lock on itself for its life), with everything in them. No link is
// followed, neither in their place nor inside them. Returns how many went.
size_t sweepPrivateFolders(const std::vector<std::string>& prefixes = privateFolderPrefixes());

// Removes `name` inside the folder open at `dir`: a folder with everything in it, anything else
// (a symbolic link included) by unlinking it. No link is followed, neither `name` nor any inside
// it: a link goes, its target stays. What cannot be removed is left.
void removeEntry(int dir, const std::string& name);
// Removes everything inside the folder open at `dir` the same way; the folder stays, and `dir`
// stays open.
void removeContents(int dir);

// A folder of its own (0700) in the user's temporary folder ($TMPDIR, else /tmp), made at once
// with a name that starts with `prefix`, for files that hold secrets on their way to another
// process; removed with everything in it when the object goes. It holds a lock on its own
// descriptor (not passed to child processes) while it lives, so that the launch sweep of another
// process leaves it alone.
class PrivateFolder {
public:
    explicit PrivateFolder(const std::string& prefix);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    // path()/name, or "" when the folder could not be made.
    std::string file(const std::string& name) const;
    // Creates path()/name with mode 0600 from the first byte and writes the data; false on any
    // fault (a half-written file is removed).
    bool write(const std::string& name, const std::string& data) const;
    // Removes the folder and what it holds now (also done by the destructor).
    void remove();

private:
    std::string path_;
    int fd_ = -1;  // the folder, locked
};

} // namespace platform
