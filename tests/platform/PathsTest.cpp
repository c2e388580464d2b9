#include "platform/Paths.h"
#include "support/ForkedChild.h"
#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

unsigned modeOf(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0xffffffff;
    return st.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Sets the umask for one test.
struct Umask {
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(Paths, MapsMacPathsUnderRootAndHome) {
    PlatformSandbox sb;
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/Library/Application Support/x.json", sb.root() + "/Library/Application Support/x.json"},
        {"/Users/Shared/a", sb.root() + "/Users/Shared/a"},
        {"~", sb.home()},
        {"~/Library/Preferences/p.json", sb.home() + "/Library/Preferences/p.json"},
        {"relative/file", "relative/file"},
        {"~other/x", "~other/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::path(c.in), c.out) << c.in;
}

TEST(Paths, SandboxRestoresRootAndHome) {
    std::string root = platform::root(), home = platform::home();
    {
        PlatformSandbox sb;
        EXPECT_NE(platform::home(), home);
    }
    EXPECT_EQ(platform::root(), root);
    EXPECT_EQ(platform::home(), home);
}

// A relative HOME would put the settings (and every other "~" file) under the working folder.
TEST(Paths, OnlyAnAbsoluteHomeIsTakenElseThePasswordDatabasesHome) {
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
    std::string account = pw->pw_dir;
    while (account.size() > 1 && account.back() == '/') account.pop_back();
    const char* saved = std::getenv("HOME");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> home;
        std::string decided;
    } cases[] = {
        {"relative/home", account}, {".", account},          {"~", account},         {"", account},
        {std::nullopt, account},    {"/abs/home/", "/abs/home"}, {"/abs/home", "/abs/home"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        if (c.home) ::setenv("HOME", c.home->c_str(), 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(platform::homeFromEnvironment(), c.decided);
    }
    if (previous) ::setenv("HOME", previous->c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(Paths, AtomicWriteCreatesTheGivenModeAndReplacesWholeFiles) {
    Umask um(022);
    TempDir dir;
    const std::string f = dir.file("secret.json");
    ASSERT_TRUE(platform::writeFileAtomic(f, "first", 0600));
    EXPECT_EQ(modeOf(f), 0600u);

    // Replacing a looser file gives the new file the asked-for mode, not the old one's.
    const std::string g = dir.file("loose.txt");
    ASSERT_TRUE(platform::writeFileAtomic(g, "old", 0644));
    EXPECT_EQ(modeOf(g), 0644u);
    ASSERT_TRUE(platform::writeFileAtomic(g, std::string("new\0data", 8), 0600));
    EXPECT_EQ(modeOf(g), 0600u);
    std::string back;
    ASSERT_TRUE(platform::readFile(g, back));
    EXPECT_EQ(back, std::string("new\0data", 8));

    // No temp files are left behind.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"loose.txt", "secret.json"}));
}

TEST(Paths, UmaskCanOnlyTighten) {
    Umask um(077);
    TempDir dir;
    ASSERT_TRUE(platform::writeFileAtomic(dir.file("f"), "x", 0644));
    EXPECT_EQ(modeOf(dir.file("f")), 0600u);
}

TEST(Paths, AtomicWriteIntoAMissingFolderFails) {
    TempDir dir;
    EXPECT_FALSE(platform::writeFileAtomic(dir.file("no/such/f"), "x", 0600));
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Paths, ReadFileReadsOnlyRegularFiles) {
    TempDir dir;
    std::string out = "untouched";
    EXPECT_FALSE(platform::readFile(dir.file("missing"), out));
    EXPECT_FALSE(platform::readFile(dir.path(), out));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(platform::readFile(dir.file("fifo"), out));  // would block forever
    EXPECT_EQ(out, "untouched");
    ASSERT_TRUE(platform::writeFileAtomic(dir.file("empty"), "", 0600));
    EXPECT_TRUE(platform::readFile(dir.file("empty"), out));
    EXPECT_EQ(out, "");
}

// Every file is read by one reader, and a failure says why: the settings tell by it a read that
// fails for now from one that always will.
TEST(Paths, ReadingSaysWhyAFileWasNotRead) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(platform::writeFileAtomic(dir.file("four"), "four", 0600));
    ASSERT_EQ(::symlink("four", dir.file("link").c_str()), 0);
    struct Case {
        const char* name;
        size_t max;
        bool followLinks;
        int error;  // 0: read whole
    };
    const Case cases[] = {
        {"missing", SIZE_MAX, true, ENOENT}, {"folder", SIZE_MAX, true, EINVAL}, {"fifo", SIZE_MAX, true, EINVAL},
        {"four", 4, true, 0},                {"four", 3, true, EFBIG},           {"link", 4, true, 0},
        {"link", 4, false, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of at most " + std::to_string(c.max));
        int error = 0;
        const auto data = platform::readRegularFile(dir.file(c.name), c.max, c.followLinks, &error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(data, c.error ? std::nullopt : std::optional<std::string>("four"));
        if (c.max != SIZE_MAX) continue;
        std::string out = "untouched";
        error = 0;
        EXPECT_FALSE(platform::readFile(dir.file(c.name), out, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out, "untouched");
    }
}

// readFile() stops at its bound, also where the size a file gives is not what it holds: a /proc
// file says it holds 0 bytes.
TEST(Paths, ReadingStopsAtItsBound) {
    TempDir dir;
    const int fd = ::open(dir.file("large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int sized = ::ftruncate(fd, off_t(platform::readFileBound) + 1);  // sparse: no disk space taken
    ::close(fd);
    ASSERT_EQ(sized, 0);
    std::string out = "untouched";
    int error = 0;
    EXPECT_FALSE(platform::readFile(dir.file("large"), out, &error));
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(out, "untouched");

    error = 0;
    EXPECT_EQ(platform::readRegularFile("/proc/self/status", 16, true, &error), std::nullopt);
    EXPECT_EQ(error, EFBIG);

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator takes no address-space limit";
#else
    // A link to the pagemap, which holds 8 bytes for every page this process could map: far more
    // than the machine's memory. In a child whose address space is limited, so that a reader
    // without a bound fails there instead of taking that memory.
    ASSERT_EQ(::symlink("/proc/self/pagemap", dir.file("endless").c_str()), 0);
    qvtest::inChild([&] {
        size_t pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        ASSERT_TRUE(statm);
        const bool sized = std::fscanf(statm, "%zu", &pages) == 1;
        std::fclose(statm);
        ASSERT_TRUE(sized);
        const rlim_t room = pages * size_t(::sysconf(_SC_PAGESIZE)) + 8 * platform::readFileBound;
        const struct rlimit limit {room, room};
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
        std::string read = "untouched";
        int why = 0;
        EXPECT_FALSE(platform::readFile(dir.file("endless"), read, &why));
        EXPECT_EQ(why, EFBIG);
    });
#endif
}

TEST(Paths, MakeDirsCreatesEveryLevelWithTheMode) {
    Umask um(022);
    TempDir dir;
    const std::string deep = dir.file("a/b/c");
    ASSERT_TRUE(platform::makeDirs(deep, 0700));
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    EXPECT_TRUE(platform::makeDirs(deep, 0700));  // exists: fine
    ASSERT_TRUE(platform::writeFileAtomic(dir.file("file"), "x", 0600));
    EXPECT_FALSE(platform::makeDirs(dir.file("file"), 0700));
    EXPECT_FALSE(platform::makeDirs(dir.file("file/sub"), 0700));
}

} // namespace
