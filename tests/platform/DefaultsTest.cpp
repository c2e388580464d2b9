#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "support/PlatformSandbox.h"
#include "support/UnreadableSettings.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The damaged file keeps its bytes under a name that says so and when (the virtual clock's
// 2023-11-14 22:13:20 UTC); the domain starts from its defaults in a new file beside it.
struct DamagedDefaultsTest : FileDefaultsTest {
    VirtualTime vt;
    std::vector<std::string> logged;
    const std::string aside = sb.home() + "/Library/Preferences/com.quorvell.test.damaged-20231114T221320Z.json";

    DamagedDefaultsTest() {
        platform::setDefaultsLog([this](const std::string& line) { logged.push_back(line); });
        EXPECT_TRUE(platform::makeDirs(sb.home() + "/Library/Preferences", 0700));
    }
    ~DamagedDefaultsTest() override {
        platform::setDefaultsLog(nullptr);
        platform::setDefaultsFaults({});
    }
    std::string contents(const std::string& file) const {
        std::string text;
        EXPECT_TRUE(platform::readFile(file, text)) << file;
        return text;
    }
    std::vector<std::string> preferences() const {
        std::vector<std::string> names;
        if (DIR* d = ::opendir((sb.home() + "/Library/Preferences").c_str())) {
            while (auto* e = ::readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DamagedDefaultsTest, AFileThatCannotBeReadOrParsedIsMovedAsideNeverWrittenOver) {
    struct Case {
        const char* what;
        std::string bytes;
        bool unreadable;
    };
    const Case cases[] = {
        {"cut short", "{\n  \"Server\": \"https://a.example\",\n  \"Cou", false},
        {"edited by hand", "{ Server: https://a.example }", false},
        {"not an object", "[1,2]", false},
        {"empty", "", false},
        {"unreadable", "{\"Server\":\"https://a.example\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        ASSERT_TRUE(platform::writeFileAtomic(userFile(), c.bytes, 0600));
        if (c.unreadable) qvtest::makeSettingsUnreadable(userFile());
        auto d = platform::makeFileDefaults("com.quorvell.test");
        EXPECT_EQ(d->get("Server"), std::nullopt);
        d->set("k", "v");
        EXPECT_EQ(d->get("k"), json("v"));

        EXPECT_EQ(preferences(), (std::vector<std::string>{"com.quorvell.test.damaged-20231114T221320Z.json",
                                                           "com.quorvell.test.json"}));
        platform::setDefaultsFaults({});
        ::chmod(aside.c_str(), 0600);
        EXPECT_EQ(contents(aside), c.bytes);
        EXPECT_EQ(json::parse(contents(userFile())), (json{{"k", "v"}}));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("moved to " + aside), std::string::npos) << logged[0];
        ASSERT_EQ(::unlink(aside.c_str()), 0);
    }
}

TEST_F(DamagedDefaultsTest, ASecondDamageInTheSameSecondTakesANameOfItsOwn) {
    ASSERT_TRUE(platform::writeFileAtomic(userFile(), "{\"first\":", 0600));
    auto d = platform::makeFileDefaults("com.quorvell.test");
    d->set("k", 1);
    ASSERT_TRUE(platform::writeFileAtomic(userFile(), "{\"second\":", 0600));
    d->set("k", 2);
    EXPECT_EQ(contents(aside), "{\"first\":");
    EXPECT_EQ(contents(sb.home() + "/Library/Preferences/com.quorvell.test.damaged-20231114T221320Z-2.json"),
              "{\"second\":");
    EXPECT_EQ(json::parse(contents(userFile())), (json{{"k", 2}}));
}

// Where the file cannot be moved aside it stays as it is: no write, the defaults read, one line.
// Once it can be moved, the next write moves it and goes ahead.
TEST_F(DamagedDefaultsTest, AFileThatCannotBeMovedAsideRefusesEveryWrite) {
    const std::string bytes = "{\"Server\":\"https://a.example\",";
    ASSERT_TRUE(platform::writeFileAtomic(userFile(), bytes, 0600));
    platform::setDefaultsFaults({nullptr, [this](const std::string& f) { return f == userFile(); }});
    auto d = platform::makeFileDefaults("com.quorvell.test");
    d->set("k", "v");
    d->remove("Server");
    d->set("k", "w");
    EXPECT_EQ(d->get("k"), std::nullopt);
    EXPECT_EQ(contents(userFile()), bytes);
    EXPECT_EQ(preferences(), (std::vector<std::string>{"com.quorvell.test.json"}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("cannot be moved aside"), std::string::npos) << logged[0];

    platform::setDefaultsFaults({});
    d->set("k", "v");
    EXPECT_EQ(contents(aside), bytes);
    EXPECT_EQ(json::parse(contents(userFile())), (json{{"k", "v"}}));
}

// The managed layer is only read: a damaged one counts as empty and stays where it is.
TEST_F(DamagedDefaultsTest, ADamagedManagedFileIsIgnoredAndLeftAlone) {
    const std::string bytes = "{\"Server\":\"https://managed.exa";
    ASSERT_TRUE(platform::makeDirs(sb.root() + "/Library/Managed Preferences", 0755));
    ASSERT_TRUE(platform::writeFileAtomic(managedFile(), bytes, 0644));
    auto d = platform::makeFileDefaults("com.quorvell.test");
    d->set("Server", "https://user.example");
    EXPECT_EQ(d->get("Server"), json("https://user.example"));
    EXPECT_EQ(d->get("Server"), json("https://user.example"));
    EXPECT_EQ(contents(managedFile()), bytes);
    struct stat st {};
    EXPECT_NE(::stat((sb.root() + "/Library/Managed Preferences/com.quorvell.test.damaged-20231114T221320Z.json").c_str(), &st), 0);
    EXPECT_EQ(logged.size(), 1u);  // once, not at every read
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
