#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "support/ForkedChild.h"
#include "support/PlatformSandbox.h"
#include "support/UnreadableSettings.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    std::vector<platform::DefaultsReport> reports;
    const std::string aside = sb.home() + "/Library/Preferences/com.quorvell.test.damaged-20231114T221320Z.json";

    DamagedDefaultsTest() {
        platform::setDefaultsLog([this](const platform::DefaultsReport& r) { reports.push_back(r); });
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
        int readError;  // a failure that lasts; 0: the bytes are read
    };
    const Case cases[] = {
        {"cut short", "{\n  \"Server\": \"https://a.example\",\n  \"Cou", 0},
        {"edited by hand", "{ Server: https://a.example }", 0},
        {"not an object", "[1,2]", 0},
        {"empty", "", 0},
        {"unreadable", "{\"Server\":\"https://a.example\"}", EACCES},
        {"not permitted", "{\"Server\":\"https://a.example\"}", EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        ASSERT_TRUE(platform::writeFileAtomic(userFile(), c.bytes, 0600));
        if (c.readError) qvtest::makeSettingsUnreadable(userFile(), c.readError);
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
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].line.find("moved to " + aside), std::string::npos) << reports[0].line;
        EXPECT_EQ(reports[0].movedTo, aside);  // what the user is told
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
    EXPECT_FALSE(d->set("k", "v"));
    EXPECT_FALSE(d->remove("Server"));
    EXPECT_FALSE(d->set("k", "w"));
    EXPECT_EQ(d->get("k"), std::nullopt);
    EXPECT_EQ(contents(userFile()), bytes);
    EXPECT_EQ(preferences(), (std::vector<std::string>{"com.quorvell.test.json"}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].line.find("cannot be moved aside"), std::string::npos) << reports[0].line;
    EXPECT_EQ(reports[0].movedTo, "");

    platform::setDefaultsFaults({});
    EXPECT_TRUE(d->set("k", "v"));
    EXPECT_EQ(contents(aside), bytes);
    EXPECT_EQ(json::parse(contents(userFile())), (json{{"k", "v"}}));
}

// A socket at `file`, bound through the folder's descriptor: the whole path may be longer than a
// socket's address holds.
int makeSocket(const std::string& file) {
    const auto slash = file.rfind('/');
    const int dir = ::open(file.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir, file.c_str() + slash + 1);
    const int bound = dir >= 0 && s >= 0 ? ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) : -1;
    if (s >= 0) ::close(s);
    if (dir >= 0) ::close(dir);
    return bound;
}

// What is not a regular file, or is larger than any settings file, can never be read as one: it
// is moved aside, never waited on, never read whole.
TEST_F(DamagedDefaultsTest, WhatIsNotARegularFileIsMovedAside) {
    struct Case {
        const char* what;
        std::function<int(const std::string&)> make;
        bool (*kind)(mode_t);
    };
    const Case cases[] = {
        {"a folder", [](const std::string& f) { return ::mkdir(f.c_str(), 0700); },
         [](mode_t m) { return S_ISDIR(m); }},
        {"a FIFO", [](const std::string& f) { return ::mkfifo(f.c_str(), 0600); },
         [](mode_t m) { return S_ISFIFO(m); }},
        {"a socket", makeSocket, [](mode_t m) { return S_ISSOCK(m); }},
        {"past the bound",  // a sparse file: no disk space taken
         [](const std::string& f) {
             const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             const int made = fd >= 0 ? ::ftruncate(fd, off_t(platform::readFileBound) + 1) : -1;
             if (fd >= 0) ::close(fd);
             return made;
         },
         [](mode_t m) { return S_ISREG(m); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        ASSERT_EQ(c.make(userFile()), 0);
        auto d = platform::makeFileDefaults("com.quorvell.test");
        EXPECT_EQ(d->get("Server"), std::nullopt);
        d->set("k", "v");
        struct stat st {};
        ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
        EXPECT_TRUE(c.kind(st.st_mode));
        EXPECT_EQ(json::parse(contents(userFile())), (json{{"k", "v"}}));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].movedTo, aside);
        ASSERT_EQ(::remove(aside.c_str()), 0);
        ASSERT_EQ(::unlink(userFile().c_str()), 0);
    }
}

// A read that fails only for now damages nothing: the file stays byte for byte, what it last held
// answers (also what this process wrote last), a change is refused and says so, one line says so
// for the whole outage, and the first call after it reads the file.
TEST_F(DamagedDefaultsTest, AFileThatCannotBeReadForNowStaysAndWhatItHeldAnswers) {
    for (const int error : {EMFILE, ENFILE, ENOMEM, EIO, EINTR}) {
        SCOPED_TRACE(std::strerror(error));
        reports.clear();
        ASSERT_TRUE(platform::writeFileAtomic(userFile(), R"({"Server":"https://a.example","on":false})", 0600));
        auto d = platform::makeFileDefaults("com.quorvell.test");
        ASSERT_EQ(d->get("Server"), json("https://a.example"));
        ASSERT_TRUE(d->set("on", true));
        const std::string held = contents(userFile());
        platform::setDefaultsFaults(
            {[this, error](const std::string& f) { return f == userFile() ? error : 0; }, nullptr});
        EXPECT_EQ(d->get("Server"), json("https://a.example"));
        EXPECT_EQ(d->get("on"), json(true));
        EXPECT_FALSE(d->set("k", "v"));
        EXPECT_FALSE(d->remove("Server"));
        EXPECT_FALSE(d->set("on", true));  // what the file holds now is not known
        EXPECT_EQ(d->get("k"), std::nullopt);
        EXPECT_EQ(preferences(), (std::vector<std::string>{"com.quorvell.test.json"}));
        EXPECT_EQ(contents(userFile()), held);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].line.find("for now"), std::string::npos) << reports[0].line;
        EXPECT_EQ(reports[0].movedTo, "");
        EXPECT_EQ(reports[0].unreadable, "");

        ASSERT_TRUE(platform::writeFileAtomic(userFile(), R"({"Server":"https://b.example"})", 0600));
        EXPECT_EQ(d->get("Server"), json("https://a.example"));
        platform::setDefaultsFaults({});
        EXPECT_EQ(d->get("Server"), json("https://b.example"));
        EXPECT_TRUE(d->set("k", "v"));
        EXPECT_EQ(json::parse(contents(userFile())), (json{{"Server", "https://b.example"}, {"k", "v"}}));
        EXPECT_EQ(reports.size(), 1u);
    }
}

// A failure for now that goes on for some seconds over several reads is told to the user, once a
// run whatever comes after: many reads in a moment are not enough. Meanwhile the file is read
// again on a timer of its own, so a failure is told also where nothing else reads the settings.
TEST_F(DamagedDefaultsTest, AFailureThatGoesOnIsToldToTheUserOnce) {
    const std::string quick = sb.home() + "/Library/Preferences/com.quorvell.quick.json";
    const std::string slow = sb.home() + "/Library/Preferences/com.quorvell.slow.json";
    for (const auto& f : {quick, slow}) ASSERT_TRUE(platform::writeFileAtomic(f, R"({"on":false})", 0600));
    platform::setDefaultsFaults({[](const std::string&) { return EIO; }, nullptr});
    auto told = [this](const std::string& file) {
        return std::count_if(reports.begin(), reports.end(), [&](const auto& r) { return r.unreadable == file; });
    };
    auto q = platform::makeFileDefaults("com.quorvell.quick");
    auto s = platform::makeFileDefaults("com.quorvell.slow");
    for (int i = 0; i < 20; ++i) q->get("on");
    s->get("on");  // and no other read of it until it has been told
    vt.advance(9);
    q->get("on");
    EXPECT_EQ(told(quick), 0);
    EXPECT_EQ(told(slow), 0);
    vt.advance(1);
    EXPECT_EQ(told(slow), 1);
    EXPECT_EQ(reports.back().line.find("settings file " + slow), 0u) << reports.back().line;
    q->get("on");
    EXPECT_EQ(told(quick), 1);

    // Read again, then failing again for an hour: said in the log, not to the user again.
    platform::setDefaultsFaults({});
    EXPECT_EQ(s->get("on"), json(false));
    ASSERT_TRUE(platform::writeFileAtomic(slow, R"({"on":true})", 0600));
    platform::setDefaultsFaults({[](const std::string&) { return EIO; }, nullptr});
    for (int i = 0; i < 60; ++i, vt.advance(60)) {
        EXPECT_EQ(s->get("on"), json(false));
        q->get("on");
    }
    EXPECT_EQ(told(quick), 1);
    EXPECT_EQ(told(slow), 1);
}

// A file that fails for now from its first read has no last values: only the defaults answer, no
// change is stored, and hasBeenRead() says so, for the managed layer as for the user's. The
// timer's read finds the file once it can be read, with no call in between; from then on what it
// held answers, and hasBeenRead() stays true through a later failure.
TEST_F(DamagedDefaultsTest, AFileThatFailsFromItsFirstReadHasNotBeenRead) {
    ASSERT_TRUE(platform::makeDirs(sb.root() + "/Library/Managed Preferences", 0755));
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "the managed layer" : "the user's layer");
        const std::string domain = managed ? "com.quorvell.managed" : "com.quorvell.user";
        const std::string file = (managed ? sb.root() + "/Library/Managed Preferences/"
                                          : sb.home() + "/Library/Preferences/") +
                                 domain + ".json";
        ASSERT_TRUE(platform::writeFileAtomic(file, R"({"Server":"https://chosen.example"})", 0600));
        auto failing = [file](const std::string& f) { return f == file ? EIO : 0; };
        platform::setDefaultsFaults({failing, nullptr});
        auto d = platform::makeFileDefaults(domain);
        EXPECT_FALSE(d->hasBeenRead());
        EXPECT_EQ(d->get("Server"), std::nullopt);
        if (!managed) {
            EXPECT_FALSE(d->set("k", "v"));
        }
        vt.advance(4);
        EXPECT_FALSE(d->hasBeenRead());

        platform::setDefaultsFaults({});
        vt.advance(5);  // the timer's read
        ASSERT_TRUE(platform::writeFileAtomic(file, R"({"Server":"https://later.example"})", 0600));
        platform::setDefaultsFaults({failing, nullptr});
        EXPECT_TRUE(d->hasBeenRead());
        EXPECT_EQ(d->get("Server"), json("https://chosen.example"));
        platform::setDefaultsFaults({});
        EXPECT_EQ(d->get("Server"), json("https://later.example"));
    }
    EXPECT_TRUE(platform::makeFileDefaults("com.quorvell.absent")->hasBeenRead()) << "no file is read";
}

// The same with the process truly out of descriptors, in a child of its own: meanwhile the values
// last read answer and no change is made; the file the open failed on is read once descriptors are
// back, and nothing was written over it.
TEST_F(DamagedDefaultsTest, NoDescriptorLeftIsNoDamage) {
    const std::string bytes = "{\"Server\":\"https://a.example\"}";
    const std::string changed = "{\"Server\":\"https://b.example\"}";
    ASSERT_TRUE(platform::writeFileAtomic(userFile(), bytes, 0600));
    qvtest::inChild([&] {
        auto d = platform::makeFileDefaults("com.quorvell.test");
        ASSERT_EQ(d->get("Server"), json("https://a.example"));
        ASSERT_TRUE(platform::writeFileAtomic(userFile(), changed, 0600));
        // A few past those open now, whatever earlier tests of this process left open.
        const auto openNow = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, openNow + 64);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        const int error = errno;
        const auto meanwhile = d->get("Server");
        const bool stored = d->set("k", "v");
        for (int fd : taken) ::close(fd);
        ASSERT_EQ(error, EMFILE) << "descriptors did not run out";
        EXPECT_EQ(meanwhile, json("https://a.example"));
        EXPECT_FALSE(stored);
        EXPECT_EQ(contents(userFile()), changed);
        EXPECT_EQ(d->get("Server"), json("https://b.example"));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].movedTo, "");
    });
    EXPECT_EQ(preferences(), (std::vector<std::string>{"com.quorvell.test.json"}));
    EXPECT_EQ(contents(userFile()), changed);
}

// A write that cannot be made (here the preferences "folder" is a file) is said to its caller.
TEST_F(FileDefaultsTest, AWriteThatCannotBeMadeIsSaid) {
    ASSERT_TRUE(platform::makeDirs(sb.home() + "/Library", 0700));
    ASSERT_TRUE(platform::writeFileAtomic(sb.home() + "/Library/Preferences", "", 0600));
    auto d = platform::makeFileDefaults("com.quorvell.test");
    EXPECT_FALSE(d->set("k", "v"));
    EXPECT_EQ(d->get("k"), std::nullopt);
}

// The diagnostic log hears of each settings file that cannot be written once until a write to it
// goes through, not at every change, and one file's failure says nothing for another's.
TEST_F(DamagedDefaultsTest, EachFileThatCannotBeWrittenIsSaidOnce) {
    const std::string folder = sb.home() + "/Library/Preferences";
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    ASSERT_TRUE(platform::writeFileAtomic(folder, "", 0600));
    auto a = platform::makeFileDefaults("com.quorvell.test");
    auto b = platform::makeFileDefaults("com.quorvell.other");
    EXPECT_FALSE(a->set("k", "v"));
    EXPECT_FALSE(a->set("k", "w"));
    EXPECT_FALSE(b->set("k", "v"));
    auto said = [this] {
        std::vector<std::string> lines;
        for (const auto& r : reports)
            if (r.line.find("cannot be written") != std::string::npos) lines.push_back(r.line);
        return lines;
    };
    ASSERT_EQ(said().size(), 2u) << ::testing::PrintToString(said());
    EXPECT_NE(said()[0].find(folder + "/com.quorvell.test.json"), std::string::npos) << said()[0];
    EXPECT_NE(said()[1].find(folder + "/com.quorvell.other.json"), std::string::npos) << said()[1];

    // A write goes through, then the folder is a file again: a new failure, said again.
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    EXPECT_TRUE(a->set("k", "v"));
    ASSERT_EQ(::unlink((folder + "/com.quorvell.test.json").c_str()), 0);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    ASSERT_TRUE(platform::writeFileAtomic(folder, "", 0600));
    EXPECT_FALSE(a->set("k", "w"));
    EXPECT_FALSE(a->set("k", "x"));
    ASSERT_EQ(said().size(), 3u) << ::testing::PrintToString(said());
    EXPECT_NE(said()[2].find(folder + "/com.quorvell.test.json"), std::string::npos) << said()[2];
}

// A managed file that cannot be read for now is not taken for a damaged one: meanwhile what it
// last held goes on winning over the user's values, and the next read finds its new values.
TEST_F(DamagedDefaultsTest, AManagedFileThatCannotBeReadForNowIsReadAgain) {
    ASSERT_TRUE(platform::makeDirs(sb.root() + "/Library/Managed Preferences", 0755));
    ASSERT_TRUE(platform::writeFileAtomic(managedFile(), R"({"Server":"https://managed.example"})", 0644));
    auto d = platform::makeFileDefaults("com.quorvell.test");
    d->set("Server", "https://user.example");
    EXPECT_EQ(d->get("Server"), json("https://managed.example"));
    ASSERT_TRUE(platform::writeFileAtomic(managedFile(), R"({"Server":"https://managed-2.example"})", 0644));
    platform::setDefaultsFaults({[this](const std::string& f) { return f == managedFile() ? EMFILE : 0; }, nullptr});
    EXPECT_EQ(d->get("Server"), json("https://managed.example"));
    platform::setDefaultsFaults({});
    EXPECT_EQ(d->get("Server"), json("https://managed-2.example"));
    EXPECT_EQ(reports.size(), 1u);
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
    EXPECT_EQ(reports.size(), 1u);  // once, not at every read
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
