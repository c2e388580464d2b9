// The bundle signature check (signed manifest under the pinned key) and the archive unpacker.
#include "platform/Archive.h"
#include "platform/BundleLinks.h"
#include "platform/CodeSignature.h"
#include "platform/Crypto.h"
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
// One name in both Unicode forms: "é" composed, and "e" with a combining acute accent.
const std::string kNfc = "\xc3\xa9";
const std::string kNfd = "e\xcc\x81";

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
        // Each link's text stays inside; followed through "h", the second climbs out of the bundle.
        {"a signed link leaving through another link",
         [](auto& a) {
             fs::create_symlink(".", a + "/Contents/h");
             fs::create_symlink("h/h/h/../../../etc/passwd", a + "/Contents/out");
         },
         nullptr, "test-signing-key.pem", 1},
        {"the same to a place beside the bundle that is not there yet",
         [](auto& a) {
             fs::create_symlink(".", a + "/Contents/h");
             fs::create_symlink("h/h/h/../../../later", a + "/Contents/out");
         },
         nullptr, "test-signing-key.pem", 1},
        {"a framework's links through links, inside",
         [&](auto& a) {
             const std::string f = a + "/Contents/Frameworks/Q.framework";
             fs::create_directories(f + "/Versions/A");
             write(f + "/Versions/A/Q", "lib");
             fs::create_symlink("A", f + "/Versions/Current");
             fs::create_symlink("Versions/Current/Q", f + "/Q");
             fs::create_symlink("../Frameworks/Q.framework/Q", a + "/Contents/MacOS/libq");
         },
         nullptr, "test-signing-key.pem", 0},
        {"a manifest over the cap, whatever it says", nullptr,
         [&](auto& a) {
             std::string text;
             platform::readFile(a + "/" + platform::manifest::file, text);
             write(a + "/" + platform::manifest::file, text + std::string(9u << 20, '#'));
         },
         "test-signing-key.pem", 1},
        {"a signature over the cap", nullptr,
         [&](auto& a) { write(a + "/" + platform::manifest::signature, std::string(9u << 20, 'S')); },
         "test-signing-key.pem", 1},
        {"a manifest that is a link out of the bundle", nullptr,
         [&](auto& a) {
             const std::string m = a + "/" + platform::manifest::file;
             const std::string elsewhere = fs::path(a).parent_path() / "manifest-elsewhere";
             fs::rename(m, elsewhere);
             fs::create_symlink(elsewhere, m);
         },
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
        {"signed links that loop",
         [](auto& a) {
             fs::create_symlink("b", a + "/Contents/a");
             fs::create_symlink("a", a + "/Contents/b");
         },
         nullptr, "test-signing-key.pem", 1},
        // By bytes "h" is a plain folder and the walk stays in the bundle; on a volume that
        // ignores case "h" is the link "H" to ".", and the third ".." leaves the bundle.
        {"a signed link leaving through a link named in another case",
         [](auto& a) {
             fs::create_symlink(".", a + "/Contents/H");
             fs::create_symlink("h/h/../../../x", a + "/Contents/out");
         },
         nullptr, "test-signing-key.pem", 1},
        {"the same through a link named in the other Unicode form",
         [](auto& a) {
             fs::create_symlink(".", a + "/Contents/" + kNfc);
             fs::create_symlink(kNfd + "/" + kNfd + "/../../../x", a + "/Contents/out");
         },
         nullptr, "test-signing-key.pem", 1},
        {"two files that differ only in case",
         [&](auto& a) {
             write(a + "/Contents/readme", "a");
             write(a + "/Contents/README", "b");
         },
         nullptr, "test-signing-key.pem", 1},
        {"two folders that differ only in Unicode form",
         [](auto& a) {
             fs::create_directory(a + "/Contents/" + kNfc);
             fs::create_directory(a + "/Contents/" + kNfd);
         },
         nullptr, "test-signing-key.pem", 1},
        {"names beyond ASCII and a link to one, each in one form",
         [&](auto& a) {
             fs::create_directory(a + "/Contents/" + kNfc);
             write(a + "/Contents/" + kNfc + "/R\xc3\xa9sum\xc3\xa9", "x");
             fs::create_symlink(kNfc + "/R\xc3\xa9sum\xc3\xa9", a + "/Contents/cur");
         },
         nullptr, "test-signing-key.pem", 0},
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

// Each link is listed under its own name, beside what it leads to: naming it by its target would
// drop that file's own line, and its content would go unsigned.
TEST(CodeSignature, ManifestListsEachLinkUnderItsOwnName) {
    TempDir dir;
    const std::string app = qvtest::makeBundle(dir.path(), "Quorvell", "1.38", "exe");
    fs::create_symlink("MacOS/qvagent", app + "/Contents/cur");
    fs::create_symlink(".", app + "/Contents/here");
    const std::string text = platform::manifest::build(app);
    for (const std::string& line :
         {"link " + platform::crypto::sha256Hex("MacOS/qvagent") + " Contents/cur\n",
          "link " + platform::crypto::sha256Hex(".") + " Contents/here\n",
          "file " + platform::crypto::sha256Hex("exe") + " Contents/MacOS/qvagent\n", std::string("dir - Contents\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

TEST(CodeSignature, NoPinnedKeyRejectsEveryBundle) {
    TempDir dir;
    const std::string app = qvtest::makeBundle(dir.path(), "Quorvell", "1.38");
    qvtest::signBundle(app);
    EXPECT_EQ(platform::makeManifestSignature("")->verify(app, kGo), 3);
    EXPECT_EQ(platform::makeManifestSignature("not a key")->verify(app, kGo), 3);
}

// The link and name checks rest on this fold taking together at least what a Mac volume that
// ignores case and Unicode form takes together; what it takes together beyond is only refused.
TEST(LinkTree, FoldTakesTogetherWhatAVolumeIgnoringCaseAndFormDoes) {
    const std::vector<std::pair<std::string, std::string>> alike = {
        {"Info.plist", "INFO.PLIST"},
        {kNfc, kNfd},
        {"\xc3\x89", kNfd},                        // "É" and "é" decomposed
        {"\xe2\x84\xaa", "k"},                    // Kelvin sign
        {"stra\xc3\x9f" "e", "STRASSE"},           // "ß"
        {"\xcf\x82", "\xce\xa3"},                  // final sigma and capital sigma
        {"a\xe2\x80\x8d" "b", "ab"},              // a zero-width joiner between
    };
    for (const auto& [a, b] : alike) {
        SCOPED_TRACE(a + " / " + b);
        ASSERT_TRUE(platform::foldedName(a));
        EXPECT_EQ(platform::foldedName(a), platform::foldedName(b));
    }
    EXPECT_NE(platform::foldedName("h"), platform::foldedName("h "));
    EXPECT_NE(platform::foldedName("e"), platform::foldedName(kNfd));
    for (const std::string bad : {"caf\xe9", "\xed\xa0\x80", "\xc0\xaf"}) EXPECT_FALSE(platform::foldedName(bad)) << bad;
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

// True when every link under `dir`, followed, stays under it.
bool linksStayUnder(const std::string& dir) {
    const fs::path top = fs::canonical(dir);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        const std::string to = fs::weakly_canonical(it->path()).string();
        if (to != top.string() && to.rfind(top.string() + "/", 0) != 0) return false;
    }
    return true;
}

TEST(Archive, FollowsEachLinkThroughTheLinksUnpacked) {
    const std::string up10 = "h/h/h/h/h/h/h/h/h/h/../../../../../../../../../../etc/passwd";
    const std::vector<ArchiveCase> cases = {
        {"a link leaving through a link to its own folder", {{ZipEntry::Link, "h", "."}, {ZipEntry::Link, "x", up10}},
         false},
        {"the same one folder down",
         {{ZipEntry::Dir, "A.app"}, {ZipEntry::Link, "A.app/h", "."}, {ZipEntry::Link, "A.app/x", "h/h/../../../x"}},
         false},
        {"a link that a later link makes leave",
         {{ZipEntry::Link, "x", "h/h/../../outside"}, {ZipEntry::Link, "h", "."}}, false},
        {"links that loop", {{ZipEntry::Link, "a", "b"}, {ZipEntry::Link, "b", "a"}}, false},
        {"a link through a link to a folder further up",
         {{ZipEntry::Dir, "A.app"}, {ZipEntry::Dir, "A.app/C"}, {ZipEntry::Link, "A.app/C/up", "../.."},
          {ZipEntry::Link, "A.app/C/x", "up/../y"}},
         false},
        {"a framework's links through links",
         {{ZipEntry::Dir, "Q.framework"}, {ZipEntry::Dir, "Q.framework/Versions"},
          {ZipEntry::Dir, "Q.framework/Versions/A"}, {ZipEntry::File, "Q.framework/Versions/A/Q", "lib"},
          {ZipEntry::Link, "Q.framework/Versions/Current", "A"},
          {ZipEntry::Link, "Q.framework/Q", "Versions/Current/Q"},
          {ZipEntry::Link, "Q.framework/Versions/A/Self", "../Current/../../Q"}},
         true},
        // By bytes "h" is a plain folder and "x" stays inside; on a volume that ignores case
        // "h" is the link "H" to ".", and the second ".." leaves the destination.
        {"a link leaving through a link named in another case",
         {{ZipEntry::Dir, "A.app"}, {ZipEntry::Link, "A.app/H", "."}, {ZipEntry::Link, "A.app/x", "h/../../y"}},
         false},
        {"the same through a link named in the other Unicode form",
         {{ZipEntry::Dir, "A.app"}, {ZipEntry::Link, "A.app/" + kNfc, "."},
          {ZipEntry::Link, "A.app/x", kNfd + "/../../y"}},
         false},
        {"the same with the link unpacked after the one through it",
         {{ZipEntry::Dir, "A.app"}, {ZipEntry::Link, "A.app/x", "h/../../y"}, {ZipEntry::Link, "A.app/H", "."}},
         false},
        // Followed as "H" this one stays inside; on a volume that tells case apart "h" is a
        // plain folder and the third ".." leaves.
        {"a link that stays inside only where case is ignored",
         {{ZipEntry::Dir, "A.app"}, {ZipEntry::Dir, "A.app/C"}, {ZipEntry::Dir, "A.app/C/D"},
          {ZipEntry::Link, "A.app/H", "C/D"}, {ZipEntry::Link, "A.app/x", "h/../../../y"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dest;
        const std::string error = platform::makeLibArchive()->unzip(qvtest::zipEntries(c.entries), dest.path(), {}, kGo);
        EXPECT_EQ(error.empty(), c.ok) << error;
        if (c.ok) {
            EXPECT_TRUE(linksStayUnder(dest.path()));
            std::string lib;
            EXPECT_TRUE(platform::readFile(dest.file("Q.framework/Versions/A/Self"), lib));
            EXPECT_EQ(lib, "lib");
        } else {
            EXPECT_NE(error.find("the archive holds a link leading out: "), std::string::npos) << error;
        }
    }
}

// Names that a volume ignoring case and Unicode form takes for one entry refuse the archive,
// whatever each entry is: a file would land in another, or be written through a link.
TEST(Archive, RefusesNamesThatAVolumeTakesForOneEntry) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string clash;  // "" when it unpacks
    };
    const std::vector<Case> cases = {
        {"two files that differ in case", {{ZipEntry::File, "readme", "a"}, {ZipEntry::File, "README", "b"}}, "README"},
        {"a file in a folder named in another case",
         {{ZipEntry::Dir, "A.app"}, {ZipEntry::File, "a.app/x", "b"}}, "a.app/x"},
        {"a file through a link named in another case",
         {{ZipEntry::Dir, "d"}, {ZipEntry::Link, "H", "d"}, {ZipEntry::File, "h/x", "y"}}, "h/x"},
        {"two files in the two Unicode forms", {{ZipEntry::File, kNfc, "a"}, {ZipEntry::File, kNfd, "b"}}, kNfd},
        {"a name that is not UTF-8", {{ZipEntry::File, "caf\xe9", "a"}}, "caf\xe9"},
        {"one name in one form in two places",
         {{ZipEntry::Dir, kNfc}, {ZipEntry::File, kNfc + "/" + kNfc, "a"}, {ZipEntry::File, "Info.plist", "b"},
          {ZipEntry::Dir, "B"}, {ZipEntry::File, "B/info.plist", "c"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dest;
        const std::string error = platform::makeLibArchive()->unzip(qvtest::zipEntries(c.entries), dest.path(), {}, kGo);
        EXPECT_EQ(error, c.clash.empty() ? "" : "the archive names one entry in two ways: " + c.clash);
        EXPECT_FALSE(fs::exists(dest.file("d/x")));
    }
}

// The disk writer makes every file as long as its entry declares, data or not.
TEST(Archive, CountsDeclaredSizesAndRefusesDataBeyondThem) {
    struct Case {
        const char* what;
        std::vector<qvtest::RawZipFile> files;
        std::string error;  // "" when it unpacks
    };
    const std::vector<Case> cases = {
        {"empty entries declaring sizes past the cap",
         {{"a", "", 150}, {"b", "", 150}, {"c", "", 150}},
         "the archive unpacks to more than the allowed size"},
        {"one empty entry declaring more than the cap", {{"a", "", 201}}, "the archive unpacks to more than the allowed size"},
        {"data beyond the declared size", {{"a", std::string(100, 'x'), 10}},
         "the archive holds more data than it declares for a"},
        {"declared and data within the cap", {{"a", std::string(100, 'x'), 100}, {"b", std::string(90, 'y'), 90}}, ""},
        {"an empty entry declaring a size within the cap", {{"a", "", 150}, {"b", "y", 1}}, ""},
    };
    platform::ArchiveLimits limits;
    limits.maxBytes = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dest;
        EXPECT_EQ(platform::makeLibArchive()->unzip(qvtest::zipDeclaring(c.files), dest.path(), limits, kGo), c.error);
        uintmax_t total = 0;
        for (const auto& e : fs::recursive_directory_iterator(dest.path()))
            if (e.is_regular_file()) total += e.file_size();
        EXPECT_LE(total, limits.maxBytes);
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
