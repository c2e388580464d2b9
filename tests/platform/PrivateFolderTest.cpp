// Private folders and the launch sweep: a folder lives as long as the process that made it holds
// it, whatever other instance starts meanwhile; what a killed process left goes at the next start.
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "support/FolderHolder.h"
#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatefoldertest {
namespace {

bool exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

// Another process's folder, live at an administrator prompt, survives a sweep (the sweep of a
// second tray, or of the other edition's app started at login); once that process is killed its
// lock goes with it and the next sweep takes what it left. This process's own live folder stays.
TEST(PrivateFolder, TheSweepTakesOnlyFoldersNoLiveProcessHolds) {
    PlatformSandbox sb;
    FolderHolder other("qvrmm-7-");
    ASSERT_FALSE(other.path().empty()) << "the other process made no folder";
    platform::PrivateFolder own("qvel-");
    ASSERT_TRUE(own.write("action.sh", "secret"));

    EXPECT_EQ(platform::sweepPrivateFolders(), 0u);
    EXPECT_TRUE(exists(other.path() + "/secret"));
    EXPECT_TRUE(exists(own.file("action.sh")));

    other.kill();
    ASSERT_TRUE(exists(other.path() + "/secret"));  // a killed process removes nothing
    EXPECT_EQ(platform::sweepPrivateFolders(), 1u);
    EXPECT_FALSE(exists(other.path()));
    EXPECT_TRUE(exists(own.file("action.sh")));

    const std::string ownPath = own.path();
    own.remove();
    EXPECT_FALSE(exists(ownPath));
}

// The folder's descriptor, and with it the lock, stays in this process: a program it starts (a
// tunnel, a helper that outlives it) would otherwise keep a killed app's folder from the sweep.
TEST(PrivateFolder, AProgramItStartsGetsNoDescriptorOfIt) {
    PlatformSandbox sb;
    platform::PrivateFolder folder("qvvpn-");
    ASSERT_TRUE(folder.ok());
    platform::Command ls;
    ls.path = "/bin/ls";
    ls.args = {"-l", "/proc/self/fd/"};
    ls.timeout = 10;
    const auto r = platform::makeRealCommandRunner()->run(ls);
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_NE(r.out.find("/proc/"), std::string::npos) << r.out;  // ls's own descriptor of the listing
    EXPECT_EQ(r.out.find(folder.path()), std::string::npos) << r.out;
}

// The user's side may move the folder away and put a link in its place while a prompt is up:
// the secret still goes (through the folder's own descriptor), and so does the link, its target
// untouched.
TEST(PrivateFolder, RemovalEmptiesTheFolderItMadeAndFollowsNoLinkInItsPlace) {
    PlatformSandbox sb;
    const std::string outside = sb.tempDir() + "/outside";
    ASSERT_TRUE(platform::makeDirs(outside, 0700));
    std::ofstream(outside + "/secret") << "kept";
    platform::PrivateFolder folder("qv-fv-");
    ASSERT_TRUE(folder.write("secret", "credentials"));
    const std::string at = folder.path();
    ASSERT_EQ(::rename(at.c_str(), (at + ".away").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);

    folder.remove();
    EXPECT_FALSE(exists(at));
    EXPECT_TRUE(std::filesystem::is_empty(at + ".away"));
    EXPECT_TRUE(exists(outside + "/secret"));
    ::rmdir((at + ".away").c_str());
}

// One remover for every clean-up: a folder goes with everything in it, a link is removed and its
// target left alone, at the top and at any depth, and a folder being emptied stays open (and
// locked) through the caller's descriptor.
TEST(PrivateFolder, TheRemoverFollowsNoLinkAndKeepsTheCallersDescriptor) {
    PlatformSandbox sb;
    const std::string outside = sb.tempDir() + "/outside";
    ASSERT_TRUE(platform::makeDirs(outside + "/deep", 0700));
    std::ofstream(outside + "/keep") << "kept";
    std::ofstream(outside + "/deep/keep") << "kept";

    const std::string top = sb.tempDir() + "/top";
    ASSERT_TRUE(platform::makeDirs(top + "/a/b/c", 0700));
    std::ofstream(top + "/file") << "x";
    std::ofstream(top + "/a/b/c/file") << "x";
    ASSERT_EQ(::symlink((outside + "/keep").c_str(), (top + "/to-file").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (top + "/a/b/to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (top + "/link-folder").c_str()), 0);
    ASSERT_EQ(::mkfifo((top + "/a/fifo").c_str(), 0600), 0);

    const int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
    platform::removeEntry(dir, "link-folder");  // a link at the top: only the link goes
    EXPECT_FALSE(exists(top + "/link-folder"));
    EXPECT_TRUE(exists(outside + "/deep/keep"));
    platform::removeEntry(dir, "a");
    EXPECT_FALSE(exists(top + "/a"));
    EXPECT_TRUE(exists(top + "/file"));

    platform::removeContents(dir);
    EXPECT_TRUE(exists(top));
    EXPECT_TRUE(std::filesystem::is_empty(top));
    const int other = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock went while the folder was emptied";
    ::close(other);
    ::close(dir);

    std::string text;
    std::ifstream(outside + "/keep") >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(exists(outside + "/deep/keep"));
}

} // namespace
} // namespace privatefoldertest
