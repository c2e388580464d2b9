// The tile transport's screen source over the fake screen.
#include "RemoteTestEnv.h"

#include <gtest/gtest.h>

using platform::DisplayInfo;
using platform::FrameStatus;
using platform::Rect;
using qvtest::FakeScreen;
using remotetest::countLog;
using remotetest::logLines;

namespace {

struct ScreenFixture : ::testing::Test {
    PlatformSandbox sandbox;
    remotetest::FakeDevices devices;
    std::shared_ptr<MacScreen> screen;

    void SetUp() override {
        RemoteLog::resetForTests();
        // Main display (id 20) second in the capture list, a third display to the left.
        devices.screen->setDisplays({DisplayInfo{10, Rect{1440, 0, 1920, 1080}}, DisplayInfo{20, Rect{0, 0, 1440, 900}},
                                     DisplayInfo{30, Rect{-1280, 0, 1280, 1024}}},
                                    20);
        devices.screen->setPicture(10, FakeScreen::solid(1920, 1080, 0x101010));
        devices.screen->setPicture(20, FakeScreen::solid(2880, 1800, 0x202020));
        devices.screen->setPicture(30, FakeScreen::solid(1280, 1024, 0x303030));
        screen = MacScreen::make();
        screen->setContentWait(0.05);
    }
    void TearDown() override {
        screen->stop();
        RemoteLog::resetForTests();
    }
};

TEST_F(ScreenFixture, MonitorRequestsChooseTheDisplay) {
    struct Case {
        int64_t monitor;
        platform::DisplayId shown;
    } cases[] = {{0, 20}, {-1, 20}, {1, 20}, {2, 30}, {7, 10}};
    for (const auto& c : cases) {
        screen->start(c.monitor);
        EXPECT_EQ(screen->activeDisplayID(), c.shown) << "monitor " << c.monitor;
        EXPECT_EQ(screen->displayCount(), 3);
        auto img = screen->image();
        ASSERT_TRUE(img);
        EXPECT_EQ(img->row(0)[0], c.shown == 10 ? 0x10 : (c.shown == 20 ? 0x20 : 0x30));
        EXPECT_FALSE(screen->failed());
    }
    EXPECT_EQ(devices.screen->runningStreams(), 1);
    EXPECT_EQ(devices.screen->activeHolds(), 1);
    screen->stop();
    EXPECT_EQ(devices.screen->runningStreams(), 0);
    EXPECT_EQ(devices.screen->activeHolds(), 0);
}

TEST_F(ScreenFixture, StartTwiceRetakesTheHoldAndLogsIt) {
    screen->start(0);
    screen->start(0);
    std::vector<std::string> holds;
    for (const auto& l : logLines())
        if (l.rfind("capture: display-awake hold", 0) == 0) holds.push_back(l);
    EXPECT_EQ(holds, (std::vector<std::string>{"capture: display-awake hold on", "capture: display-awake hold released",
                                               "capture: display-awake hold on"}));
    EXPECT_EQ(countLog("capture: display points 1440×900, capturing 2880×1800 px"), 2u);
    EXPECT_EQ(countLog("capture: ScreenCaptureKit stream running 2880×1800"), 2u);
    EXPECT_EQ(devices.screen->activityDeclarations(), 2);
}

TEST_F(ScreenFixture, WithoutPermissionTheHoldIsTakenAndPicturesAreOneShots) {
    devices.screen->allowed = false;
    devices.screen->holdResult = -536870201;
    screen->start(0);
    EXPECT_TRUE(screen->failed());
    EXPECT_EQ(countLog("capture: ScreenCaptureKit could not list the screens (permission?)"), 1u);
    EXPECT_EQ(countLog("capture: display-awake hold FAILED (-536870201)"), 1u);
    auto img = screen->image();
    ASSERT_TRUE(img);  // the one-shot picture of the main display
    EXPECT_EQ(img->width, 2880);
    devices.screen->oneShots = false;
    EXPECT_FALSE(screen->image());
}

TEST_F(ScreenFixture, OnlyCompleteFramesReplaceTheLatest) {
    screen->start(0);
    devices.screen->oneShots = false;
    for (auto status : {FrameStatus::Idle, FrameStatus::Blank, FrameStatus::Suspended, FrameStatus::Started,
                        FrameStatus::Stopped})
        devices.screen->push(20, status, FakeScreen::solid(8, 8, 0xffffff));
    EXPECT_EQ(screen->image()->width, 2880);
    devices.screen->push(20, FrameStatus::Complete, FakeScreen::solid(8, 8, 0xffffff));
    EXPECT_EQ(screen->image()->width, 8);
}

TEST_F(ScreenFixture, AStreamThatStopsFallsBackUntilTheNextStart) {
    screen->start(0);
    devices.screen->stopStreams(20);
    EXPECT_TRUE(screen->failed());
    EXPECT_EQ(countLog("capture: ScreenCaptureKit stream stopped — falling back"), 1u);
    devices.screen->setPicture(20, FakeScreen::solid(4, 4, 0x0000ff));  // seen through the one-shot
    EXPECT_EQ(screen->image()->width, 4);
    screen->switchMonitor(2);
    EXPECT_FALSE(screen->failed());
}

TEST_F(ScreenFixture, LateContentFallsBackAndASupersededRequestStartsNothing) {
    devices.screen->setContent(FakeScreen::Content::Hold);
    screen->start(0);
    EXPECT_TRUE(screen->failed());
    EXPECT_TRUE(screen->image());  // the one-shot picture
    // Late content after a stop, a switch or a new start: no capture is left running.
    screen->stop();
    devices.screen->releaseContent();
    EXPECT_TRUE(devices.screen->captures().empty());
    EXPECT_EQ(devices.screen->runningStreams(), 0);

    screen->start(0);
    screen->switchMonitor(2);
    screen->start(1);
    devices.screen->releaseContent();  // three requests; only the newest may start
    EXPECT_EQ(devices.screen->captures().size(), 1u);
    EXPECT_EQ(devices.screen->runningStreams(), 1);
    screen->stop();
    EXPECT_EQ(devices.screen->runningStreams(), 0);
}

TEST_F(ScreenFixture, QuietCasesLogNothing) {
    screen->stop();
    EXPECT_TRUE(logLines().empty());
    screen->start(1);
    size_t before = logLines().size();
    screen->switchMonitor(1);
    EXPECT_EQ(logLines().size(), before);
    EXPECT_EQ(devices.screen->captures().size(), 1u);
    screen->switchMonitor(2);
    EXPECT_EQ(countLog("capture: switching to monitor 2"), 1u);
    EXPECT_EQ(screen->activeDisplayID(), 30u);
}

TEST_F(ScreenFixture, DisplayCountAndWindowPictures) {
    EXPECT_EQ(MacScreen::activeDisplayCount(), 3);
    devices.screen->listFails = true;
    EXPECT_EQ(MacScreen::activeDisplayCount(), 1);
    devices.screen->listFails = false;
    devices.screen->setDisplays({}, 0);
    EXPECT_EQ(MacScreen::activeDisplayCount(), 1);
    devices.screen->setWindowPicture(77, FakeScreen::solid(10, 10, 0));
    EXPECT_TRUE(MacScreen::window(77));
    EXPECT_FALSE(MacScreen::window(78));
}

TEST_F(ScreenFixture, OlderSystemsUseOneShotsOnly) {
    sandbox.system().os = {12, 2, 0};
    screen->start(0);
    EXPECT_TRUE(devices.screen->captures().empty());
    EXPECT_EQ(devices.screen->activeHolds(), 1);
    EXPECT_TRUE(screen->image());
}

} // namespace
