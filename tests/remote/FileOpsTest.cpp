// File operations in a temporary tree.
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "remote/MacRemote.h"
#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using J = nlohmann::json;

namespace {

struct FileOps : ::testing::Test {
    PlatformSandbox sb;
    std::string home = sb.home();

    static J op(const std::string& name, const J& params = J::object()) {
        return MacRemote::handleFileOp(name, params);
    }
    void writeText(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(FileOps, RootsListTheDiskTheHomeItsFoldersAndTheVolumes) {
    platform::makeDirs(home + "/Desktop");
    platform::makeDirs(home + "/Downloads");
    writeText(home + "/Documents", "a file, not a folder");
    platform::makeDirs(platform::path("/Volumes/Backup"));
    ASSERT_EQ(symlink("/", platform::path("/Volumes/Macintosh HD").c_str()), 0);
    writeText(platform::path("/Volumes/readme.txt"), "x");
    auto r = op("roots");
    ASSERT_EQ(r["ok"], true);
    std::vector<std::string> names, types;
    for (const auto& i : r["items"]) {
        names.push_back(i["name"]);
        types.push_back(i["type"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Macintosh HD", "alice (Home)", "Desktop", "Downloads", "Backup",
                                               "Macintosh HD"}));
    EXPECT_EQ(types, (std::vector<std::string>{"drive", "dir", "dir", "dir", "drive", "drive"}));
    EXPECT_EQ(r["items"][1]["path"], home);
    EXPECT_EQ(r["items"][2]["path"], home + "/Desktop");
    sb.system().user = "";
    EXPECT_EQ(op("roots")["items"][1]["name"], "Home (Home)");
}

TEST_F(FileOps, ListLeavesOutDotNamesAndGivesFilesSizeAndTime) {
    platform::makeDirs(home + "/.Trash");
    platform::makeDirs(home + "/Music");
    writeText(home + "/.hidden", "x");
    writeText(home + "/notes.txt", "hello");
    ASSERT_EQ(symlink("/nonexistent/target", (home + "/broken").c_str()), 0);
    auto r = op("list", {{"path", home}});
    ASSERT_EQ(r["ok"], true);
    std::map<std::string, J> byName;
    for (const auto& i : r["items"]) byName[i["name"]] = i;
    EXPECT_EQ(byName.size(), 2u);
    EXPECT_EQ(byName["Music"], (J{{"name", "Music"}, {"path", home + "/Music"}, {"type", "dir"}}));
    EXPECT_EQ(byName["notes.txt"]["type"], "file");
    EXPECT_EQ(byName["notes.txt"]["size"], 5);
    EXPECT_GT(byName["notes.txt"]["mtime"].get<int64_t>(), 1600000000);

    EXPECT_EQ(op("list")["ok"], true);  // "/" when no path is given
    EXPECT_EQ(op("list", {{"path", home + "/notes.txt"}}), (J{{"ok", false}, {"error", "That folder is not there."}}));
    EXPECT_EQ(op("list", {{"path", home + "/nope"}})["error"], "That folder is not there.");
    if (geteuid() != 0) {
        platform::makeDirs(home + "/locked");
        ASSERT_EQ(::chmod((home + "/locked").c_str(), 0), 0);
        EXPECT_EQ(op("list", {{"path", home + "/locked"}})["error"], "That folder could not be opened.");
        ::chmod((home + "/locked").c_str(), 0755);  // so that the sandbox can be removed
    }
}

TEST_F(FileOps, ReadsAreBoundedChunksWithAnEndFlag) {
    std::string big(300000, 'q');
    writeText(home + "/big.bin", big);
    struct Case {
        J params;
        size_t bytes;
        bool eof;
    } cases[] = {
        {{{"path", home + "/big.bin"}, {"len", 0}}, 1, false},
        {{{"path", home + "/big.bin"}, {"len", 1000000}}, 262144, false},
        {{{"path", home + "/big.bin"}, {"offset", 262144}, {"len", 262144}}, 300000 - 262144, true},
        {{{"path", home + "/big.bin"}, {"offset", 300000}, {"len", 10}}, 0, true},
        {{{"path", home + "/big.bin"}, {"offset", -50}, {"len", "10"}}, 1, false},
    };
    for (const auto& c : cases) {
        auto r = op("read", c.params);
        ASSERT_EQ(r["ok"], true) << c.params;
        auto data = platform::crypto::base64Decode(r["data"].get<std::string>());
        ASSERT_TRUE(data || c.bytes == 0) << c.params;
        EXPECT_EQ(data.value_or("").size(), c.bytes) << c.params;
        EXPECT_EQ(r["eof"], c.eof) << c.params;
    }
    EXPECT_EQ(op("read", {{"path", home + "/missing"}}), (J{{"ok", false}, {"error", "That file is not there."}}));
    EXPECT_EQ(op("read", J::object())["error"], "That file is not there.");
}

// Opening a FIFO for reading waits for a writer: a read of anything but a regular file is
// refused at once, and the session's file thread never waits.
TEST_F(FileOps, ReadsRefuseWhatIsNotARegularFileAtOnce) {
    const std::string fifo = home + "/pipe", folder = home + "/Documents", link = home + "/link";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    writeText(home + "/plain.txt", "plain");
    ASSERT_EQ(::symlink((home + "/plain.txt").c_str(), link.c_str()), 0);
    const J refused{{"ok", false}, {"error", "That file could not be read."}};
    for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        auto reading = std::async(std::launch::async, [path] { return op("read", {{"path", path}, {"len", 10}}); });
        if (reading.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            // Let the stuck open go (a writer comes and leaves) before failing.
            int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            ADD_FAILURE() << "the read waited";
        }
        EXPECT_EQ(reading.get(), refused);
    }
    // A link to a regular file is read as that file.
    auto r = op("read", {{"path", link}, {"len", 10}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(platform::crypto::base64Decode(r["data"].get<std::string>()), "plain");
}

TEST_F(FileOps, WritesCreateReplaceAndExtendOnlyWhenAllowed) {
    const std::string file = home + "/up.txt";
    auto b64 = [](const std::string& s) { return platform::crypto::base64Encode(s); };
    EXPECT_EQ(op("write", {{"path", file}, {"data", b64("hello")}}), (J{{"ok", true}}));
    EXPECT_EQ(readText(file), "hello");
    EXPECT_EQ(op("write", {{"path", file}, {"data", b64("again")}})["error"], "A file with that name is already there.");
    EXPECT_EQ(op("write", {{"path", file}, {"data", b64("HI")}, {"overwrite", 1}}), (J{{"ok", true}}));
    EXPECT_EQ(readText(file), "HI");
    EXPECT_EQ(op("write", {{"path", file}, {"data", b64("!!")}, {"offset", 4}}), (J{{"ok", true}}));
    EXPECT_EQ(readText(file), std::string("HI\0\0!!", 6));
    EXPECT_EQ(op("write", {{"path", file}, {"data", b64("y")}, {"offset", 1}}), (J{{"ok", true}}));
    EXPECT_EQ(readText(file), std::string("Hy\0\0!!", 6));
    EXPECT_EQ(op("write", {{"path", home + "/none.txt"}, {"data", b64("x")}, {"offset", 5}})["error"],
              "The file could not be written.");
    EXPECT_EQ(op("write", {{"path", file}, {"data", "%%%"}, {"overwrite", true}})["error"],
              "The upload chunk was corrupt.");
    EXPECT_EQ(op("write", {{"path", ""}})["error"], "No file name.");
    EXPECT_EQ(op("write", {{"path", home + "/empty.txt"}}), (J{{"ok", true}}));
    EXPECT_EQ(readText(home + "/empty.txt"), "");
    EXPECT_EQ(op("write", {{"path", home + "/no/such/dir/x"}, {"data", b64("x")}})["error"],
              "The file could not be created here.");
    EXPECT_EQ(op("chmod", {{"path", file}}), (J{{"ok", false}, {"error", "That file action is not available."}}));
}

} // namespace
