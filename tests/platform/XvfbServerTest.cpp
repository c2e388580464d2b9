// The tests' X server holds only what it is handed (/dev/null and the pipe it names its display
// on), nothing the test process holds without close-on-exec.
#include "support/TempDir.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(XvfbServer, HoldsNothingOfTheProcessThatStartedIt) {
    TempDir dir("qv-xvfb");
    const int file = ::open(dir.file("held").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(file, 0);
    const std::string marker = std::filesystem::canonical(dir.file("held")).string();  // as the kernel names it
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string sockets[2];
    for (int i : {0, 1}) {
        struct stat st {};
        ASSERT_EQ(::fstat(pair[i], &st), 0);
        sockets[i] = "socket:[" + std::to_string(st.st_ino) + "]";
    }

    auto server = qvtest::XvfbServer::start(64, 64);
    ::close(file);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_NE(server, nullptr) << "Xvfb could not be started (or did not get its display pipe)";

    const std::string fds = "/proc/" + std::to_string(server->pid()) + "/fd";
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        const std::string what = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec) continue;  // closed meanwhile
        ++seen;
        EXPECT_NE(what, marker) << e.path().filename();
        EXPECT_NE(what, sockets[0]) << e.path().filename();
        EXPECT_NE(what, sockets[1]) << e.path().filename();
    }
    EXPECT_GE(seen, 3) << "the server's descriptors were listed";
}

} // namespace
