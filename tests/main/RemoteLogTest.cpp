#include "main/RemoteLog.h"

#include "platform/Paths.h"
#include "support/PlatformSandbox.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

class RemoteLogTest : public ::testing::Test {
protected:
    RemoteLogTest() { RemoteLog::resetForTests(); }
    ~RemoteLogTest() override { RemoteLog::resetForTests(); }

    std::string file() const { return sb.home() + "/Library/Logs/ZIZODAred-remote.log"; }
    std::string content() const {
        std::string out;
        platform::readFile(file(), out);
        return out;
    }
    void fill(size_t bytes) {
        std::ofstream(file(), std::ios::binary) << std::string(bytes - 1, 'x') << '\n';
    }

    PlatformSandbox sb;
    VirtualTime vt;  // the clock reads 1700000000 = 2023-11-14T22:13:20Z
};

TEST_F(RemoteLogTest, FirstWriteCreatesFolderAndOneLine) {
    struct stat st {};
    ASSERT_NE(::stat((sb.home() + "/Library/Logs").c_str(), &st), 0);
    RemoteLog::write("rtc: offer sent");
    EXPECT_EQ(RemoteLog::path(), file());
    EXPECT_EQ(content(), "2023-11-14T22:13:20Z rtc: offer sent\n");
    vt.advance(65);
    RemoteLog::write("capture: two\nlines");
    EXPECT_EQ(content(), "2023-11-14T22:13:20Z rtc: offer sent\n2023-11-14T22:14:25Z capture: two\nlines\n");
}

TEST_F(RemoteLogTest, SizeLimit) {
    struct Case { size_t before; bool kept; };
    for (Case c : {Case{200000, true}, Case{200001, false}, Case{1, true}}) {
        SCOPED_TRACE(c.before);
        RemoteLog::write("warm-up");  // makes the folder
        fill(c.before);
        RemoteLog::write("update: next");
        const std::string line = "2023-11-14T22:13:20Z update: next\n";
        std::string got = content();
        if (c.kept) {
            EXPECT_EQ(got.size(), c.before + line.size());
            EXPECT_TRUE(got.ends_with(line));
        } else {
            EXPECT_EQ(got, line);
        }
    }
}

TEST_F(RemoteLogTest, PathIsWorkedOutOnce) {
    RemoteLog::write("a");
    TempDir other;
    platform::setHome(other.path());
    RemoteLog::write("b");
    platform::setHome(sb.home());
    EXPECT_THAT(content(), ::testing::EndsWith(" b\n"));
}

TEST_F(RemoteLogTest, ConcurrentWritersNeverInterleave) {
    const std::string tail(300, '.');
    auto writer = [&](char who) {
        for (int i = 0; i < 100; ++i) RemoteLog::write(std::string("w") + who + ":" + std::to_string(i) + tail);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::istringstream in(content());
    std::string line;
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.starts_with("2023-11-14T22:13:20Z w")) << line;
        ASSERT_TRUE(line.ends_with(tail)) << line;
        seen.insert(line.substr(21, line.size() - 21 - tail.size()));
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(RemoteLogTest, UnwritableFolderIsSilent) {
    // A file where the Logs folder should be: the write is lost, nothing throws.
    platform::makeDirs(sb.home() + "/Library");
    std::ofstream(sb.home() + "/Library/Logs") << "not a folder";
    RemoteLog::write("drive: lost");
    SUCCEED();
}

} // namespace
