// The tests' temp folder goes with everything in it, also for a user who is not root when a test
// left a folder it cannot enter; what cannot be removed fails the test. Root removes anything, so
// the cases run in a child as such a user (nobody, when the tests run as root).
#include "support/ForkedChild.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs `body` in a child as a user who is not root, with TMPDIR a folder of that user's in `dir`
// (which that user must be able to reach); the body's failures fail the test.
void asUserNotRoot(const TempDir& dir, const std::function<void()>& body) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string tmp = dir.file("tmp");
    fs::create_directory(tmp);
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        ASSERT_EQ(::chown(tmp.c_str(), uid, gid), 0);
    }
    qvtest::inChild([&] {
        if (::geteuid() == 0) {
            ASSERT_EQ(::setgroups(0, nullptr), 0);
            ASSERT_EQ(::setresgid(gid, gid, gid), 0);
            ASSERT_EQ(::setresuid(uid, uid, uid), 0);
        }
        ::setenv("TMPDIR", tmp.c_str(), 1);
        body();
    });
}

TEST(TempDir, FoldersATestLockedGoWithoutFollowingALink) {
    TempDir dir;
    asUserNotRoot(dir, [] {
        TempDir other("qv-other");
        const std::string outside = other.file("locked");
        fs::create_directory(outside);
        std::ofstream(outside + "/kept") << "kept";
        std::string path;
        {
            TempDir d;
            path = d.path();
            fs::create_directories(d.file("a/b"));
            std::ofstream(d.file("a/b/file")) << "x";
            fs::create_directory(d.file("c"));
            std::ofstream(d.file("c/file")) << "x";
            fs::create_directory_symlink(outside, d.file("a/out"));
            ::chmod(outside.c_str(), 0);
            ::chmod(d.file("a/b").c_str(), 0);
            ::chmod(d.file("a").c_str(), 0);
            ::chmod(d.file("c").c_str(), 0500);
        }
        EXPECT_FALSE(fs::exists(path)) << path;
        struct stat st {};
        ASSERT_EQ(::stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0u) << "the link was followed";
        ::chmod(outside.c_str(), 0700);
    });
}

TEST(TempDir, WhatCannotBeRemovedFailsTheTest) {
    TempDir dir;
    asUserNotRoot(dir, [] {
        TempDir parent("qv-parent");
        ::setenv("TMPDIR", parent.path().c_str(), 1);
        testing::TestPartResultArray results;
        std::string path;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            TempDir d;
            path = d.path();
            std::ofstream(d.file("file")) << "x";
            ::chmod(parent.path().c_str(), 0555);  // its entries cannot be removed
        }
        ::chmod(parent.path().c_str(), 0700);
        ASSERT_EQ(results.size(), 1);
        EXPECT_THAT(results.GetTestPartResult(0).message(),
                    testing::HasSubstr("the temp folder " + path + " could not be removed: "));
    });
}

} // namespace
