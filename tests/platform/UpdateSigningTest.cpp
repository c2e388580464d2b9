// The bundle signature check (signed manifest under the pinned key) and the archive unpacker.
#include "platform/Archive.h"
#include "platform/CodeSignature.h"
#include "platform/Paths.h"
#include "support/TempDir.h"
#include "support/UpdateBundles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;
using qvtest::ZipEntry;

namespace {

const std::atomic<bool> kGo{false};

struct SignCase {
    const char* what;
    std::function<void(const std::string& app)> before;  // before signing
    std::function<void(const std::string& app)> after;   // after signing
    const char* key;
    int status;
};

TEST(CodeSignature, AcceptsOnlyTheExactBundleSignedWithThePinnedKey) {
    const auto write = [](const std::string& f, const std::string& d) { platform::writeFileAtomic(f, d); };
    const std::vector<SignCase> cases = {
        {"signed with the pinned key", nullptr, nullptr, "test-signing-key.pem", 0},
        {"a link inside the bundle", [](auto& a) { fs::create_symlink("MacOS/qvagent", a + "/Contents/cur"); },
         nullptr, "test-signing-key.pem", 0},
        {"another key", nullptr, nullptr, "other-signing-key.pem", 3},
        {"unsigned", nullptr, [](auto& a) { fs::remove(a + "/" + platform::manifest::signature); }, nullptr, 1},
        {"a file changed after signing", nullptr, [&](auto& a) { write(a + "/Contents/MacOS/qvagent", "evil"); },
         "test-signing-key.pem", 1},
        {"a file added after signing", nullptr, [&](auto& a) { write(a + "/Contents/MacOS/extra", "x"); },
         "test-signing-key.pem", 1},
        {"a folder added after signing", nullptr, [](auto& a) { fs::create_directory(a + "/Contents/New"); },
         "test-signing-key.pem", 1},
        {"a file removed after signing", nullptr, [](auto& a) { fs::remove(a + "/Contents/Info.plist"); },
         "test-signing-key.pem", 1},
        {"a link retargeted after signing", [](auto& a) { fs::create_symlink("MacOS/qvagent", a + "/Contents/cur"); },
         [](auto& a) {
             fs::remove(a + "/Contents/cur");
             fs::create_symlink("Info.plist", a + "/Contents/cur");
         },
         "test-signing-key.pem", 1},
        {"a signed link leaving the bundle", [](auto& a) { fs::create_symlink("../../x", a + "/Contents/out"); },
         nullptr, "test-signing-key.pem", 1},
        {"a signed absolute link", [](auto& a) { fs::create_symlink("/etc/passwd", a + "/Contents/out"); }, nullptr,
         "test-signing-key.pem", 1},
        {"a FIFO added after signing", nullptr, [](auto& a) { ::mkfifo((a + "/Contents/pipe").c_str(), 0600); },
         "test-signing-key.pem", 1},
        {"a signature that was altered", nullptr,
         [&](auto& a) {
             std::string sig;
             platform::readFile(a + "/" + platform::manifest::signature, sig);
             sig[10] ^= 1;
             write(a + "/" + platform::manifest::signature, sig);
         },
         "test-signing-key.pem", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string app = qvtest::makeBundle(dir.path(), "Quorvell", "1.38");
        if (c.before) c.before(app);
        if (c.key) qvtest::signBundle(app, c.key);
        else qvtest::signBundle(app);
        if (c.after) c.after(app);
        EXPECT_EQ(platform::makeManifestSignature()->verify(app, kGo), c.status);
    }
}

TEST(CodeSignature, NoPinnedKeyRejectsEveryBundle) {
    TempDir dir;
    const std::string app = qvtest::makeBundle(dir.path(), "Quorvell", "1.38");
    qvtest::signBundle(app);
    EXPECT_EQ(platform::makeManifestSignature("")->verify(app, kGo), 3);
    EXPECT_EQ(platform::makeManifestSignature("not a key")->verify(app, kGo), 3);
}

struct ArchiveCase {
    const char* what;
    std::vector<ZipEntry> entries;
    bool ok;
};

TEST(Archive, UnpacksOnlyInsideTheDestination) {
    TempDir dir;
    const std::string outside = dir.file("outside");
    const std::vector<ArchiveCase> cases = {
        {"a bundle", {{ZipEntry::Dir, "A.app"}, {ZipEntry::File, "A.app/x", "data", 0755},
                      {ZipEntry::Link, "A.app/l", "x"}}, true},
        {"../x", {{ZipEntry::File, "../outside", "evil"}}, false},
        {"a .. inside", {{ZipEntry::Dir, "A.app"}, {ZipEntry::File, "A.app/../../outside", "evil"}}, false},
        {"an absolute path", {{ZipEntry::File, outside, "evil"}}, false},
        {"a link out", {{ZipEntry::Link, "l", "../outside"}}, false},
        {"an absolute link", {{ZipEntry::Link, "l", outside}}, false},
        {"a write through a link", {{ZipEntry::Dir, "d"}, {ZipEntry::Link, "l", "d"}, {ZipEntry::File, "l/x", "y"}},
         false},
        {"over the size cap", {{ZipEntry::File, "big", std::string(300, 'x')}}, false},
        {"over the entry cap", {{ZipEntry::Dir, "a"}, {ZipEntry::Dir, "b"}, {ZipEntry::Dir, "c"},
                                {ZipEntry::Dir, "d"}, {ZipEntry::Dir, "e"}}, false},
        {"not a ZIP archive", {}, false},
    };
    platform::ArchiveLimits limits;
    limits.maxBytes = 200;
    limits.maxEntries = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dest;
        const std::string zip = c.entries.empty() ? std::string("PK junk") : qvtest::zipEntries(c.entries);
        const std::string error = platform::makeLibArchive()->unzip(zip, dest.path(), limits, kGo);
        EXPECT_EQ(error.empty(), c.ok) << error;
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(fs::path(dest.path()).parent_path() / "outside"));
        EXPECT_FALSE(fs::exists(dest.file("d/x")));
        if (c.ok) {
            EXPECT_TRUE(fs::is_regular_file(dest.file("A.app/x")));
            EXPECT_EQ(fs::status(dest.file("A.app/x")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
            EXPECT_EQ(fs::read_symlink(dest.file("A.app/l")), "x");
        }
    }
}

TEST(Archive, StopsWhenCancelled) {
    TempDir dest;
    std::atomic<bool> stop{true};
    EXPECT_NE(platform::makeLibArchive()->unzip(qvtest::zipEntries({{ZipEntry::File, "a", "x"}}), dest.path(), {}, stop),
              "");
    EXPECT_FALSE(fs::exists(dest.file("a")));
}

TEST(Archive, SignedBundleSurvivesTheRoundTrip) {
    TempDir src, dest;
    const std::string app = qvtest::makeBundle(src.path(), "Quorvell", "1.38");
    fs::create_symlink("MacOS/qvagent", app + "/Contents/cur");
    qvtest::signBundle(app);
    ASSERT_EQ(platform::makeLibArchive()->unzip(qvtest::zipFolder(src.path()), dest.path(), {}, kGo), "");
    EXPECT_EQ(platform::makeManifestSignature()->verify(dest.file("Quorvell.app"), kGo), 0);
}

} // namespace
