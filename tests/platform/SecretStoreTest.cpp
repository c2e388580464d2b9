#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using platform::SecretTier;

unsigned fileModeOf(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0xffffffff;
    return st.st_mode & 07777;
}

struct FileSecretStoreTest : ::testing::Test {
    PlatformSandbox sb;
    std::string dir() const { return sb.home() + "/Library/Keychains"; }
    std::string file(SecretTier t) const {
        return dir() + (t == SecretTier::DataProtection ? "/qv-secrets-dataprotection.json" : "/qv-secrets-legacy.json");
    }
};

TEST_F(FileSecretStoreTest, OwnerOnlyFolderAndFileAndAnyBytes) {
    auto s = platform::makeFileSecretStore(SecretTier::DataProtection);
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    ASSERT_TRUE(s->add("svc", "acct", bytes));
    EXPECT_EQ(fileModeOf(dir()), 0700u);
    EXPECT_EQ(fileModeOf(file(SecretTier::DataProtection)), 0600u);
    EXPECT_EQ(s->find("svc", "acct"), bytes);
    // Not stored in clear text.
    std::string raw;
    ASSERT_TRUE(platform::readFile(file(SecretTier::DataProtection), raw));
    EXPECT_EQ(raw.find("abcdefgh"), std::string::npos);
    // A second store object sees the item.
    EXPECT_EQ(platform::makeFileSecretStore(SecretTier::DataProtection)->find("svc", "acct"), bytes);
}

TEST_F(FileSecretStoreTest, AddFailsWhenTheItemExistsAndRemoveReportsMissingItems) {
    auto s = platform::makeFileSecretStore(SecretTier::Legacy);
    EXPECT_TRUE(s->add("svc", "a", "one"));
    EXPECT_FALSE(s->add("svc", "a", "two"));
    EXPECT_EQ(s->find("svc", "a"), "one");
    EXPECT_TRUE(s->add("svc", "b", ""));
    EXPECT_EQ(s->find("svc", "b"), "");
    EXPECT_TRUE(s->remove("svc", "a"));
    EXPECT_FALSE(s->remove("svc", "a"));
    EXPECT_EQ(s->find("svc", "a"), std::nullopt);
    EXPECT_FALSE(s->remove("nosvc", "a"));
}

TEST_F(FileSecretStoreTest, UpdateReplacesOnlyAnExistingItem) {
    auto s = platform::makeFileSecretStore(SecretTier::DataProtection);
    EXPECT_FALSE(s->update("svc", "a", "one"));
    EXPECT_EQ(s->find("svc", "a"), std::nullopt);
    ASSERT_TRUE(s->add("svc", "a", "one"));
    ASSERT_TRUE(s->add("svc", "b", "other"));
    EXPECT_TRUE(s->update("svc", "a", "two"));
    EXPECT_EQ(platform::makeFileSecretStore(SecretTier::DataProtection)->find("svc", "a"), "two");
    EXPECT_EQ(s->find("svc", "b"), "other");
    EXPECT_FALSE(s->update("nosvc", "a", "x"));
    EXPECT_EQ(fileModeOf(file(SecretTier::DataProtection)), 0600u);
}

TEST_F(FileSecretStoreTest, TiersAreSeparate) {
    auto dp = platform::makeFileSecretStore(SecretTier::DataProtection);
    auto legacy = platform::makeFileSecretStore(SecretTier::Legacy);
    ASSERT_TRUE(dp->add("svc", "a", "dp"));
    EXPECT_EQ(legacy->find("svc", "a"), std::nullopt);
    EXPECT_TRUE(legacy->add("svc", "a", "legacy"));
    EXPECT_EQ(dp->find("svc", "a"), "dp");
}

TEST_F(FileSecretStoreTest, ADamagedStoreIsNeverOverwritten) {
    ASSERT_TRUE(platform::makeDirs(dir(), 0700));
    ASSERT_TRUE(platform::writeFileAtomic(file(SecretTier::Legacy), "{damaged", 0600));
    auto s = platform::makeFileSecretStore(SecretTier::Legacy);
    EXPECT_EQ(s->find("svc", "a"), std::nullopt);
    EXPECT_FALSE(s->add("svc", "a", "x"));
    EXPECT_FALSE(s->update("svc", "a", "x"));
    EXPECT_FALSE(s->remove("svc", "a"));
    std::string raw;
    ASSERT_TRUE(platform::readFile(file(SecretTier::Legacy), raw));
    EXPECT_EQ(raw, "{damaged");
}

TEST_F(FileSecretStoreTest, AStoreOthersCanWriteIsNotTrusted) {
    ASSERT_TRUE(platform::makeDirs(dir(), 0700));
    const std::string planted = R"({"svc":{"a":"eA=="}})";
    ASSERT_TRUE(platform::writeFileAtomic(file(SecretTier::Legacy), planted, 0600));
    ASSERT_EQ(::chmod(file(SecretTier::Legacy).c_str(), 0666), 0);
    auto s = platform::makeFileSecretStore(SecretTier::Legacy);
    EXPECT_EQ(s->find("svc", "a"), std::nullopt);
    EXPECT_FALSE(s->add("svc", "b", "y"));
    ASSERT_EQ(::chmod(file(SecretTier::Legacy).c_str(), 0600), 0);
    EXPECT_EQ(s->find("svc", "a"), "x");
}

// A write killed between its temp file and the rename leaves the temp file with every secret
// as it stood: the next store to open removes it (once it is old enough not to be another
// process's write in progress).
TEST_F(FileSecretStoreTest, TempFilesLeftByAKilledWriteAreSweptOnOpen) {
    ASSERT_TRUE(platform::makeFileSecretStore(SecretTier::DataProtection)->add("svc", "a", "one"));
    const std::string base = file(SecretTier::DataProtection);
    const std::string name = base.substr(base.rfind('/') + 1);
    const std::string stale = dir() + "/." + name + ".tmp-0123456789ab";
    const std::string fresh = dir() + "/." + name + ".tmp-ba9876543210";
    const std::string other = dir() + "/.unrelated.tmp-0123456789ab";
    for (const auto& f : {stale, fresh, other}) ASSERT_TRUE(platform::writeFileAtomic(f, "old secrets", 0600));
    struct timespec old[2] = {{0, UTIME_OMIT}, {0, 0}};
    ::clock_gettime(CLOCK_REALTIME, &old[1]);
    old[1].tv_sec -= 60;
    for (const auto& f : {stale, other}) ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);

    auto s = platform::makeFileSecretStore(SecretTier::DataProtection);
    EXPECT_EQ(fileModeOf(stale), 0xffffffffu) << "swept";
    EXPECT_EQ(fileModeOf(fresh), 0600u) << "may be another process's write under way";
    EXPECT_EQ(fileModeOf(other), 0600u) << "not this store's";
    EXPECT_EQ(s->find("svc", "a"), "one");
}

TEST(MemorySecretStore, InjectedFailuresLeaveItemsAlone) {
    platform::MemorySecretStore s;
    ASSERT_TRUE(s.add("svc", "a", "x"));
    s.failAdd = true;
    EXPECT_FALSE(s.add("svc", "b", "y"));
    s.failFind = true;
    EXPECT_EQ(s.find("svc", "a"), std::nullopt);
    s.failRemove = true;
    EXPECT_FALSE(s.remove("svc", "a"));
    s.failUpdate = true;
    EXPECT_FALSE(s.update("svc", "a", "u"));
    EXPECT_EQ(s.items(), (platform::MemorySecretStore::Items{{{"svc", "a"}, "x"}}));
    s.failFind = s.failRemove = s.failAdd = s.failUpdate = false;
    EXPECT_EQ(s.find("svc", "a"), "x");
    EXPECT_FALSE(s.add("svc", "a", "z"));
    EXPECT_FALSE(s.update("svc", "b", "z"));
    EXPECT_TRUE(s.update("svc", "a", "z"));
    EXPECT_EQ(s.find("svc", "a"), "z");
    EXPECT_TRUE(s.remove("svc", "a"));
}

} // namespace
