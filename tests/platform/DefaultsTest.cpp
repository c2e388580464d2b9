#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using nlohmann::json;

struct FileDefaultsTest : ::testing::Test {
    PlatformSandbox sb;
    std::string userFile() const { return sb.home() + "/Library/Preferences/com.quorvell.test.json"; }
    std::string managedFile() const { return sb.root() + "/Library/Managed Preferences/com.quorvell.test.json"; }
};

TEST_F(FileDefaultsTest, StoresOneJsonObjectPerDomainOwnerOnly) {
    auto d = platform::makeFileDefaults("com.quorvell.test");
    EXPECT_EQ(d->get("Server"), std::nullopt);
    d->set("Server", "https://a.example");
    d->set("Count", 3);
    d->synchronize();
    EXPECT_EQ(d->get("Server"), json("https://a.example"));

    std::string text;
    ASSERT_TRUE(platform::readFile(userFile(), text));
    EXPECT_EQ(json::parse(text), (json{{"Server", "https://a.example"}, {"Count", 3}}));
    struct stat st{};
    ASSERT_EQ(::stat(userFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    d->remove("Count");
    d->set("Server", nullptr);  // null removes, as with an absent value
    EXPECT_EQ(d->get("Count"), std::nullopt);
    EXPECT_EQ(d->get("Server"), std::nullopt);
}

TEST_F(FileDefaultsTest, SeesChangesMadeThroughAnotherObject) {
    auto a = platform::makeFileDefaults("com.quorvell.test");
    auto b = platform::makeFileDefaults("com.quorvell.test");
    a->set("k", 1);
    EXPECT_EQ(b->get("k"), json(1));
    b->set("k", 2);
    EXPECT_EQ(a->get("k"), json(2));
    // Another domain is another file.
    EXPECT_EQ(platform::makeFileDefaults("com.quorvell.other")->get("k"), std::nullopt);
}

// A poll that stores the state it already stored writes nothing: the file stays the same inode.
TEST_F(FileDefaultsTest, StoringWhatIsStoredWritesNothing) {
    auto d = platform::makeFileDefaults("com.quorvell.test");
    d->set("seen", json{{"calls", {7, 8}}, {"day", "2024-05-01"}});
    d->set("on", false);
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(userFile().c_str(), &st), 0);
        return st.st_ino;
    };
    const auto written = inode();
    d->set("seen", json{{"day", "2024-05-01"}, {"calls", {7, 8}}});
    d->set("on", false);
    d->remove("absent");
    d->set("absent", nullptr);
    EXPECT_EQ(inode(), written);

    d->set("on", true);  // a change is written at once
    EXPECT_NE(inode(), written);
    EXPECT_EQ(platform::makeFileDefaults("com.quorvell.test")->get("on"), json(true));
}

TEST_F(FileDefaultsTest, ManagedValuesWinAndAreNeverWritten) {
    ASSERT_TRUE(platform::makeDirs(sb.root() + "/Library/Managed Preferences", 0755));
    ASSERT_TRUE(platform::writeFileAtomic(managedFile(), R"({"Server":"https://managed.example"})", 0644));
    auto d = platform::makeFileDefaults("com.quorvell.test");
    d->set("Server", "https://user.example");
    d->set("Other", true);
    EXPECT_EQ(d->get("Server"), json("https://managed.example"));
    EXPECT_EQ(d->get("Other"), json(true));
    d->remove("Server");
    EXPECT_EQ(d->get("Server"), json("https://managed.example"));
    std::string managed;
    ASSERT_TRUE(platform::readFile(managedFile(), managed));
    EXPECT_EQ(json::parse(managed), (json{{"Server", "https://managed.example"}}));
}

TEST_F(FileDefaultsTest, UnreadableFilesCountAsEmpty) {
    ASSERT_TRUE(platform::makeDirs(sb.home() + "/Library/Preferences", 0700));
    for (std::string bad : {"not json", "[1,2]", ""}) {
        ASSERT_TRUE(platform::writeFileAtomic(userFile(), bad, 0600));
        auto d = platform::makeFileDefaults("com.quorvell.test");
        EXPECT_EQ(d->get("k"), std::nullopt) << bad;
        d->set("k", "v");
        EXPECT_EQ(d->get("k"), json("v")) << bad;
    }
}

TEST_F(FileDefaultsTest, TempFilesLeftByAKilledWriteAreSweptOnOpen) {
    platform::makeFileDefaults("com.quorvell.test")->set("Server", "https://a.example");
    const std::string dir = userFile().substr(0, userFile().rfind('/'));
    const std::string stale = dir + "/.com.quorvell.test.json.tmp-00aa11bb22cc";
    ASSERT_TRUE(platform::writeFileAtomic(stale, R"({"Secretish":"old"})", 0600));
    struct timespec old[2] = {{0, UTIME_OMIT}, {0, 0}};
    ::clock_gettime(CLOCK_REALTIME, &old[1]);
    old[1].tv_sec -= 60;
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    auto d = platform::makeFileDefaults("com.quorvell.test");
    struct stat st{};
    EXPECT_NE(::stat(stale.c_str(), &st), 0);
    EXPECT_EQ(d->get("Server"), json("https://a.example"));
}

TEST(MemoryDefaults, ManagedLayerWinsOverTheUsers) {
    platform::MemoryDefaults d;
    d.set("a", 1);
    d.setManaged("a", 2);
    EXPECT_EQ(d.get("a"), json(2));
    d.remove("a");
    EXPECT_EQ(d.get("a"), json(2));
    d.removeManaged("a");
    EXPECT_EQ(d.get("a"), std::nullopt);
    d.set("b", "x");
    EXPECT_EQ(d.userValues().size(), 1u);
}

} // namespace
