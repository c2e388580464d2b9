// GLib's and GStreamer's warnings: in the application's log once it names one, never in between
// the headless interface's lines.
#include "platform/LibraryLog.h"
#include "support/GLibWatch.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

TEST(LibraryLogTest, WarningsGoToTheSinkAndNotToTheTerminal) {
    std::mutex m;
    std::vector<std::string> lines;
    platform::setLibraryLog([&](const std::string& line) {
        std::lock_guard g(m);
        lines.push_back(line);
    });
    platform::routeLibraryMessages();
    platform::routeLibraryMessages();  // every GStreamer user calls it; GLib takes one writer
    ::testing::internal::CaptureStderr();
    qvtest::logGLibWarning("GUPnP", "could not reach the router");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    {
        std::lock_guard g(m);
        EXPECT_EQ(lines, std::vector<std::string>{"GUPnP warning: could not reach the router"});
    }

    // Without a sink the libraries print as they would.
    platform::setLibraryLog(nullptr);
    ::testing::internal::CaptureStderr();
    qvtest::logGLibWarning("GUPnP", "printed");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("printed"), std::string::npos);
    std::lock_guard g(m);
    EXPECT_EQ(lines.size(), 1u);
}

} // namespace
