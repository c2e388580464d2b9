// The tile transport: bundles, the frame loop and its replies, the input channel.
#include "platform/Memory.h"
#include "RemoteTestEnv.h"
#include "platform/Jpeg.h"
#include "remote/MacRemoteInternal.h"
#include "support/ScriptedRunner.h"
#include "support/TileViewer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

using qvtest::FakeReply;
using qvtest::FakeScreen;
using remotetest::countLog;
using remotetest::liveReply;
using remotetest::logHas;
using remotetest::ProviderScript;
using J = nlohmann::json;

namespace {

// A picture whose tiles of `tile` pixels each have their own colour.
std::shared_ptr<platform::Image> tiled(int w, int h, int tile, uint32_t seed = 0) {
    auto img = platform::Image::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t t = uint32_t((y / tile) * 1000 + x / tile) * 2654435761u + seed;
            uint8_t* p = img->bytes.data() + size_t(y) * img->stride + size_t(x) * 4;
            p[0] = t & 0xff;
            p[1] = (t >> 8) & 0xff;
            p[2] = (t >> 16) & 0xff;
        }
    return img;
}

// The same picture with the given tiles painted white.
std::shared_ptr<platform::Image> paint(const platform::Image& base, int tile, std::initializer_list<int> indexes,
                                       int cols) {
    auto img = std::make_shared<platform::Image>(base);
    for (int i : indexes) {
        int x0 = (i % cols) * tile, y0 = (i / cols) * tile;
        for (int y = y0; y < std::min(y0 + tile, img->height); ++y)
            for (int x = x0; x < std::min(x0 + tile, img->width); ++x)
                std::fill_n(img->bytes.data() + size_t(y) * img->stride + size_t(x) * 4, 3, 0xff);
    }
    return img;
}

std::shared_ptr<platform::Image> paintRange(const platform::Image& base, int tile, int count, int cols) {
    auto img = std::make_shared<platform::Image>(base);
    for (int i = 0; i < count; ++i) img = paint(*img, tile, {i}, cols);
    return img;
}

J headerOf(const std::optional<std::string>& bundle) {
    auto b = qvtest::parseBundle(bundle.value_or(""));
    return b ? b->header : J();
}

struct TileFixture : ::testing::Test {
    remotetest::RemoteEnv env;
    ProviderScript provider{env.server};

    void show(platform::ImagePtr picture) { env.devices.screen->setPicture(1, std::move(picture)); }

    // Starts the loop and the session of this live object (at 8 s).
    void session(J live) {
        provider.onPoll = [live](int n, const J&) {
            return FakeReply::json(n == 1 ? liveReply(live) : J{{"ok", true}});
        };
        env.start();
        env.vt.advance(8);
    }

    // Advances virtual time in small steps until `done` holds (the input thread runs in real time).
    bool until(const std::function<bool()>& done, double step = 0.1) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            env.vt.advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST(TileParams, BoundsAndDefaults) {
    struct Case {
        J live;
        int64_t width, quality, interval, tile, monitor;
    } cases[] = {
        {J::object(), 0, 80, 400, 128, 0},
        {{{"width", -5}, {"quality", 50}, {"interval_ms", 0}, {"tile", 20}}, 0, 80, 400, 128, 0},
        {{{"width", 1280}, {"quality", 95}, {"interval_ms", 39}, {"tile", 32}, {"monitor", 2}}, 1280, 90, 400, 32, 2},
        {{{"quality", 85}, {"interval_ms", 40}, {"tile", 31}, {"monitor", "1"}}, 0, 85, 40, 128, 0},
        {{{"quality", 0}, {"interval_ms", 250000}, {"monitor", -1}}, 0, 80, 250000, 128, -1},
        // The server's numbers stop at what a display and a session can use.
        {{{"width", 16384}, {"interval_ms", 600000}, {"tile", 16384}}, 16384, 80, 600000, 16384, 0},
        {{{"width", 16385}, {"interval_ms", 600001}, {"tile", 16385}}, 16384, 80, 600000, 16384, 0},
        {{{"width", INT64_MAX}, {"interval_ms", INT64_MAX}, {"tile", INT64_MAX}}, 16384, 80, 600000, 16384, 0},
    };
    for (const auto& c : cases) {
        auto p = MacRemote::tileParams(c.live);
        EXPECT_EQ(p.width, c.width) << c.live;
        EXPECT_EQ(p.quality, c.quality) << c.live;
        EXPECT_EQ(p.intervalMs, c.interval) << c.live;
        EXPECT_EQ(p.tile, c.tile) << c.live;
        EXPECT_EQ(p.monitor, c.monitor) << c.live;
    }
}

TEST(TileHash, IsFnv1aOverTheTileRows) {
    // Two 2 × 1 tiles of a 4 × 1 bitmap; the second tile hashes bytes 8–15 only.
    std::vector<uint8_t> px(16);
    for (int i = 0; i < 16; ++i) px[i] = static_cast<uint8_t>(i);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 8; i < 16; ++i) h = (h ^ px[i]) * 0x100000001b3ULL;
    EXPECT_EQ(remote::tileHash(px.data(), 4, 2, 0, 2, 1), h);
    EXPECT_EQ(remote::tileHash(px.data(), 4, 0, 0, 0, 1), 0xcbf29ce484222325ULL);  // nothing hashed
}

TEST_F(TileFixture, HeaderBytesGridAndEdgeTiles) {
    auto base = tiled(1000, 600, 128);
    show(base);
    auto first = env.remote->buildBundle(0, 80, 128, true);
    ASSERT_TRUE(first);
    auto b = qvtest::parseBundle(*first);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->headerText, "{\"w\":1000,\"h\":600,\"t\":128,\"full\":true,\"whole\":true,\"tiles\":[[0," +
                                 std::to_string(b->images[0].size()) + "]]}");
    EXPECT_EQ(static_cast<uint8_t>((*first)[0]) | static_cast<uint8_t>((*first)[1]) << 8, b->headerText.size());
    // 8 columns and 5 rows; the last tile is 104 × 88.
    show(paint(*base, 128, {39}, 8));
    auto last = env.remote->buildBundle(0, 80, 128, false);
    b = qvtest::parseBundle(last.value_or(""));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header["tiles"], J::parse("[[39," + std::to_string(b->images[0].size()) + "]]"));
    EXPECT_EQ(b->header["full"], false);
    auto img = platform::jpeg::decode(b->images[0]);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 104);
    EXPECT_EQ(img->height, 88);
    EXPECT_FALSE(env.remote->buildBundle(0, 80, 128, false));  // nothing changed
    // An edge past the picture, even the largest number, makes one tile.
    auto one = headerOf(env.remote->buildBundle(0, 80, INT64_MAX, true));
    EXPECT_EQ(one["tiles"].size(), 1u);
    EXPECT_EQ(one["t"], INT64_MAX);
}

TEST_F(TileFixture, FortyFivePerCentOfTheTilesMakeOneWholeImage) {
    auto base = tiled(1280, 1280, 128);
    show(base);
    ASSERT_TRUE(env.remote->buildBundle(0, 80, 128, false));  // first picture: full
    show(paintRange(*base, 128, 45, 10));
    auto h45 = headerOf(env.remote->buildBundle(0, 80, 128, false));
    EXPECT_EQ(h45["whole"], true);
    EXPECT_EQ(h45["full"], false);
    ASSERT_EQ(h45["tiles"].size(), 1u);
    EXPECT_EQ(h45["tiles"][0][0], 0);
    show(base);
    ASSERT_TRUE(env.remote->buildBundle(0, 80, 128, false));
    show(paintRange(*base, 128, 44, 10));
    auto h44 = headerOf(env.remote->buildBundle(0, 80, 128, false));
    EXPECT_EQ(h44["whole"], false);
    ASSERT_EQ(h44["tiles"].size(), 44u);
    for (int i = 0; i < 44; ++i) EXPECT_EQ(h44["tiles"][i][0], i);
}

// Unchanged tiles are found by comparing with the last picture before hashing: a tile painted and
// then put back is sent both times, and a reset or a new size always sends everything.
TEST_F(TileFixture, TilesSentFollowEveryChangeOfThePicture) {
    auto a = tiled(512, 256, 128);
    auto b = paint(*a, 128, {5}, 4);
    struct Step {
        platform::ImagePtr picture;
        bool reset;
        int64_t width;
        std::vector<int> tiles;  // -1: one whole picture; empty: no bundle
    };
    const std::vector<Step> steps = {
        {a, false, 0, {-1}}, {a, false, 0, {}},  {b, false, 0, {5}}, {b, false, 0, {}},
        {a, false, 0, {5}},  {a, true, 0, {-1}}, {a, false, 256, {-1}}, {a, false, 256, {}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        show(steps[i].picture);
        if (steps[i].reset) env.remote->resetTiles();
        auto bundle = env.remote->buildBundle(steps[i].width, 80, 128, false);
        std::vector<int> got;
        if (bundle) {
            auto h = headerOf(bundle);
            if (h["whole"] == true) got.push_back(-1);
            else
                for (const auto& t : h["tiles"]) got.push_back(t[0].get<int>());
        }
        EXPECT_EQ(got, steps[i].tiles) << "step " << i;
    }
}

TEST_F(TileFixture, ScalingAndEvenSizes) {
    struct Case {
        int w0, h0;
        int64_t width;
        int w, h;
    } cases[] = {{2880, 1800, 1920, 1920, 1200}, {2881, 1801, 0, 2880, 1800}, {1440, 900, 3000, 1440, 900},
                 {1000, 601, 333, 332, 200}};
    for (const auto& c : cases) {
        show(tiled(c.w0, c.h0, 64));
        env.remote->resetTiles();
        auto h = headerOf(env.remote->buildBundle(c.width, 80, 128, false));
        EXPECT_EQ(h["w"], c.w) << c.w0 << "x" << c.h0 << " at " << c.width;
        EXPECT_EQ(h["h"], c.h) << c.w0 << "x" << c.h0 << " at " << c.width;
        EXPECT_EQ(h["full"], true);
    }
    show(FakeScreen::solid(1, 1, 0));
    EXPECT_FALSE(env.remote->buildBundle(0, 80, 128, true));  // too small to send
}

TEST_F(TileFixture, ScaledPictureKeepsItsColours) {
    // A 2:1 reduction of four coloured quarters keeps each quarter's colour.
    auto img = platform::Image::blank(400, 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x) {
            uint8_t* p = img->bytes.data() + y * img->stride + x * 4;
            p[2] = x < 200 ? 250 : 10;
            p[1] = y < 100 ? 200 : 30;
            p[0] = 90;
        }
    auto out = remote::drawScaled(*img, 200, 100);
    auto at = [&](int x, int y) { return out.data() + (y * 200 + x) * 4; };
    EXPECT_EQ(at(10, 10)[0], 250);
    EXPECT_EQ(at(10, 10)[1], 200);
    EXPECT_EQ(at(10, 10)[2], 90);
    EXPECT_EQ(at(10, 10)[3], 255);
    EXPECT_EQ(at(150, 80)[0], 10);
    EXPECT_EQ(at(150, 80)[1], 30);
}

TEST_F(TileFixture, TheViewerRebuildsThePictureAndAChangeSendsOnlyItsTiles) {
    auto base = tiled(640, 384, 64);
    show(base);
    qvtest::TileViewer viewer;
    std::mutex m;
    std::vector<J> headers;
    provider.onFrame = [&](int, const qvtest::RecordedRequest& rq) {
        std::lock_guard g(m);
        EXPECT_TRUE(viewer.apply(rq.body));
        headers.push_back(qvtest::parseBundle(rq.body)->header);
        return FakeReply::json({{"ok", true}});
    };
    session({{"id", "view 1"}, {"tile", 64}, {"interval_ms", 100}});
    ASSERT_EQ(provider.frameCount(), 1u);
    EXPECT_EQ(provider.frameRequests()[0].query, "s=view%201&noinput=1&screens=1&shown=1");
    EXPECT_EQ(provider.frameRequests()[0].header("content-type"), "application/octet-stream");
    EXPECT_LE(viewer.worstBlockMean(base->bytes.data(), 640, 384, base->stride), 12);
    env.vt.advance(0.5);  // nothing changed: nothing sent
    EXPECT_EQ(provider.frameCount(), 1u);
    auto changed = paint(*base, 64, {3, 17}, 10);
    show(changed);
    env.vt.advance(0.15);
    ASSERT_EQ(provider.frameCount(), 2u);
    std::lock_guard g(m);
    EXPECT_EQ(headers[1]["tiles"].size(), 2u);
    EXPECT_EQ(headers[1]["tiles"][0][0], 3);
    EXPECT_EQ(headers[1]["tiles"][1][0], 17);
    EXPECT_LE(viewer.worstBlockMean(changed->bytes.data(), 640, 384, changed->stride), 12);
    EXPECT_EQ(countLog("capture: Screen Recording allowed; starting"), 1u);
    EXPECT_TRUE(env.remote->inSession());
}

TEST_F(TileFixture, StopReleasesButtonsStopsTheCaptureAndEndsTheSession) {
    show(tiled(320, 200, 64));
    provider.onFrame = [](int n, const qvtest::RecordedRequest&) {
        if (n == 1) return FakeReply::json({{"ok", true}});
        if (n == 2)
            return FakeReply::json({{"ok", true}, {"control", true},
                                    {"input", J::array({{{"kind", "down"}, {"x", 0.5}, {"y", 0.5}}})}});
        return FakeReply::json({{"ok", true}, {"stop", true}});
    };
    provider.onInput = [](int) { return FakeReply::json({{"ok", false}}, 404); };
    session({{"id", "s"}, {"interval_ms", 100}});
    ASSERT_TRUE(until([&] { return env.remote->inputOnFrames(); }));
    EXPECT_EQ(countLog("input: server has no input channel; using frame replies"), 1u);
    EXPECT_EQ(provider.inputCount(), 3);
    env.devices.screen->setPicture(1, tiled(320, 200, 64, 7));  // a change, so a frame goes out
    ASSERT_TRUE(until([&] { return provider.frameCount() >= 2; }));
    auto frames = provider.frameRequests();
    EXPECT_EQ(frames[1].query.find("noinput"), std::string::npos);
    EXPECT_EQ(env.remote->heldButtons(), (std::set<std::string>{"left"}));
    const size_t releases = platform::memoryReleases();
    env.devices.screen->setPicture(1, tiled(320, 200, 64, 9));
    ASSERT_TRUE(until([&] { return !env.remote->inSession(); }));
    EXPECT_TRUE(until([&] { return platform::memoryReleases() > releases; }))
        << "the session's pictures and tiles go back to the system at its end";
    EXPECT_TRUE(env.remote->heldButtons().empty());
    auto events = env.devices.input->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, platform::MouseEventType::LeftUp);
    EXPECT_EQ(env.devices.screen->runningStreams(), 0);
    EXPECT_EQ(env.devices.screen->activeHolds(), 0);
    EXPECT_EQ(countLog("live: session s ended"), 1u);
}

TEST_F(TileFixture, AnOversizeBundleLowersTheQualityAndRebuildsAFullPicture) {
    auto noise = platform::Image::blank(2560, 1440);
    std::mt19937 rng(5);
    for (auto& b : noise->bytes) b = static_cast<uint8_t>(rng());
    show(noise);
    session({{"id", "big"}, {"quality", 80}});
    auto lines = remotetest::logLines();
    auto big = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("frame: ", 0) == 0; });
    ASSERT_NE(big, lines.end());
    EXPECT_NE(big->find(" bytes is too big; quality now 70"), std::string::npos) << *big;
    ASSERT_GE(provider.frameCount(), 1u);
    auto first = qvtest::parseBundle(provider.frameRequests()[0].body);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header["full"], true);
    EXPECT_TRUE(provider.frameRequests()[0].body.size() <= 1'900'000 || logHas("frame: first picture"));
}

TEST_F(TileFixture, TwentyFailedUploadsKeepTheSessionAndTheTwentyFirstEndsIt) {
    auto base = tiled(320, 200, 64);
    show(base);
    provider.onFrame = [](int, const qvtest::RecordedRequest&) { return FakeReply::json({{"ok", false}}, 500); };
    session({{"id", "f"}, {"interval_ms", 100}});
    env.vt.advance(77);
    EXPECT_EQ(provider.frameCount(), 20u);
    EXPECT_TRUE(env.remote->inSession());
    env.vt.advance(1);
    EXPECT_EQ(provider.frameCount(), 21u);
    EXPECT_FALSE(env.remote->inSession());
    EXPECT_EQ(countLog("frame: upload failed, HTTP 500"), 1u);
    // After a failed upload the viewer may lack what was lost: every retry is a full picture.
    for (const auto& rq : provider.frameRequests()) EXPECT_EQ(qvtest::parseBundle(rq.body)->header["full"], true);
}

TEST_F(TileFixture, AfterFailedUploadsThePictureIsStillRight) {
    auto base = tiled(320, 192, 64);
    show(base);
    qvtest::TileViewer viewer;
    std::mutex m;
    std::shared_ptr<platform::Image> latest = base;
    provider.onFrame = [&](int n, const qvtest::RecordedRequest& rq) {
        if (n == 2 || n == 3) return FakeReply::json({{"ok", false}}, 503);  // lost on the way
        std::lock_guard g(m);
        EXPECT_TRUE(viewer.apply(rq.body));
        return FakeReply::json({{"ok", true}});
    };
    session({{"id", "r"}, {"tile", 64}, {"interval_ms", 100}});
    latest = paint(*base, 64, {0}, 5);
    show(latest);
    env.vt.advance(0.1);  // upload 2 fails
    latest = paint(*latest, 64, {7}, 5);
    show(latest);
    env.vt.advance(0.5);  // upload 3 fails
    env.vt.advance(1);    // upload 4 carries everything
    ASSERT_EQ(provider.frameCount(), 4u);
    std::lock_guard g(m);
    EXPECT_LE(viewer.worstBlockMean(latest->bytes.data(), 320, 192, latest->stride), 12);
}

TEST_F(TileFixture, EndTaskNeedsControlAndTakesOnlyProcessIds) {
    show(tiled(320, 200, 64));
    provider.onFrame = [](int n, const qvtest::RecordedRequest&) {
        if (n == 1) return FakeReply::json({{"ok", true}, {"kill_pid", {42}}});
        if (n == 2) return FakeReply::json({{"ok", true}, {"control", true}, {"kill_pid", J::parse("[0, -5, \"12\", 345, 4294967296]")}});
        return FakeReply::json({{"ok", true}, {"stop", true}});
    };
    session({{"id", "k"}, {"interval_ms", 100}});
    env.devices.screen->setPicture(1, tiled(320, 200, 64, 3));
    env.vt.advance(0.15);
    env.devices.screen->setPicture(1, tiled(320, 200, 64, 4));
    env.vt.advance(0.15);
    EXPECT_EQ(env.killedPids(), std::vector<int>{345});
    EXPECT_EQ(countLog("perf: End task — kill(345)"), 1u);
}

TEST_F(TileFixture, FileOperationsInFrameRepliesArePostedBackBySessionAndRequest) {
    show(tiled(320, 200, 64));
    provider.onFrame = [](int n, const qvtest::RecordedRequest&) {
        if (n > 1) return FakeReply::json({{"ok", true}, {"stop", true}});
        return FakeReply::json({{"ok", true},
                                {"file_ops", J::parse(R"([{"req": 0, "op": "roots"}, {"req": 1, "op": ""},
                                   {"req": 2, "op": "roots"}, {"req": 3.0, "op": "erase", "params": []}, "junk"])")}});
    };
    session({{"id", "f/1"}, {"interval_ms", 100}});
    auto results = env.server.requestsTo("/qvrmm/agent/files-result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].query, "s=f%2F1");
    EXPECT_EQ(results[0].json()["req"], 2);
    EXPECT_EQ(results[0].json()["result"]["ok"], true);
    EXPECT_EQ(results[1].json(), (J{{"req", 3}, {"result", {{"ok", false}, {"error", "That file action is not available."}}}}));
}

TEST_F(TileFixture, WantWidthMonitorSwitchAndPerformanceSamples) {
    qvtest::ScopedRunner runner;
    runner->on({"/bin/ps", "-e", "--sort=-pcpu", "-o", "pid=,pcpu=,rss=,comm="}, qvtest::ok("  1  0.5 1024 /sbin/init\n"));
    env.devices.screen->setDisplays({platform::DisplayInfo{1, {0, 0, 1440, 900}}, platform::DisplayInfo{2, {1440, 0, 800, 600}}}, 1);
    show(tiled(1440, 900, 64));
    env.devices.screen->setPicture(2, tiled(800, 600, 64));
    provider.onFrame = [](int n, const qvtest::RecordedRequest&) {
        if (n == 1) return FakeReply::json({{"ok", true}, {"want_width", 720}, {"want_perf", true}});
        if (n == 2) return FakeReply::json({{"ok", true}, {"monitor", 1}, {"want_perf", true}});
        return FakeReply::json({{"ok", true}, {"want_perf", true}, {"full", true}});
    };
    session({{"id", "w"}, {"interval_ms", 400}});
    env.vt.advance(0.4);
    env.vt.advance(0.4);
    auto frames = provider.frameRequests();
    ASSERT_GE(frames.size(), 3u);
    auto h2 = qvtest::parseBundle(frames[1].body)->header;
    EXPECT_EQ(h2["w"], 720);
    EXPECT_EQ(h2["h"], 450);
    EXPECT_EQ(h2["full"], true);
    EXPECT_EQ(frames[1].query, "s=w&noinput=1&screens=2&shown=1");
    EXPECT_EQ(frames[2].query, "s=w&noinput=1&screens=2&shown=2");
    auto h3 = qvtest::parseBundle(frames[2].body)->header;
    EXPECT_EQ(h3["w"], 800);  // the larger of the target and the new display's width
    EXPECT_EQ(h3["h"], 600);
    EXPECT_EQ(countLog("frame: target width -> 720px (viewer)"), 1u);
    EXPECT_EQ(countLog("frame: viewer switched to monitor 1"), 1u);
    env.vt.runUntilIdle();
    auto perf = env.server.requestsTo("/qvrmm/agent/perf");
    ASSERT_EQ(perf.size(), 1u);  // at most one every 2 s
    EXPECT_EQ(perf[0].query, "s=w");
    EXPECT_EQ(perf[0].json()["procs"][0]["name"], "init");
    env.vt.advance(2);
    EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/perf").size(), 2u);
}

TEST_F(TileFixture, InputChannelAppliesControlAndReleasesWithoutIt) {
    show(tiled(320, 200, 64));
    provider.onInput = [](int n) {
        if (n == 1)
            return FakeReply::json({{"ok", true}, {"control", true},
                                    {"input", J::array({{{"kind", "down"}, {"x", 0.25}, {"y", 0.5}, {"button", "right"}}})}});
        if (n == 2) return FakeReply::json({{"ok", true}, {"control", false}});
        return FakeReply::hanging();
    };
    session({{"id", "i"}, {"interval_ms", 100}});
    ASSERT_TRUE(env.server.waitFor("/qvrmm/agent/input", 3, 10));
    auto events = env.devices.input->events();
    ASSERT_GE(events.size(), 3u);  // move, right down, then the release
    EXPECT_EQ(events[1].type, platform::MouseEventType::RightDown);
    EXPECT_EQ(events[1].at, (platform::Point{360, 450}));
    EXPECT_EQ(events[2].type, platform::MouseEventType::RightUp);
    EXPECT_TRUE(env.remote->heldButtons().empty());
    EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/input")[0].query, "s=i");
}

TEST_F(TileFixture, ALongPaceKeepsTheHeartbeatAndTheDeadlineEndsTheSession) {
    show(tiled(320, 200, 64));
    provider.onFrame = [&](int, const qvtest::RecordedRequest&) { return FakeReply::json({{"ok", true}, {"full", true}}); };
    session({{"id", "slow"}, {"interval_ms", 200000}});
    env.elevate->stopPoll();  // its 2 s turns are not what this is about
    env.vt.advance(400);
    EXPECT_EQ(countLog("watchdog: remote poll loop stalled >150s — respawning on a fresh queue"), 0u);
    EXPECT_EQ(provider.frameCount(), 3u);  // at 8, 208 and 408 s
    env.vt.advance(7200);
    EXPECT_FALSE(env.remote->inSession());
    EXPECT_EQ(countLog("live: session slow ended"), 1u);
}

TEST_F(TileFixture, WithoutScreenRecordingNoSessionRunsAndTheNextPollSaysWhy) {
    env.devices.screen->allowed = false;
    session({{"id", "p"}});
    EXPECT_EQ(provider.frameCount(), 0u);
    EXPECT_EQ(env.devices.screen->requests(), 1);
    EXPECT_EQ(env.guideReasons(),
              (std::vector<std::optional<std::string>>{"A technician is connecting and needs permission to see this screen."}));
    EXPECT_EQ(countLog("capture: no Screen Recording permission — showing the permissions guide on the Mac"), 1u);
    env.vt.advance(1.5);
    auto polls = provider.pollBodies();
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1]["note"],
              "this Mac has not granted Screen Recording to Quorvell. On the Mac: System Settings ▸ Privacy & Security ▸ "
              "Screen & System Audio Recording ▸ turn on Quorvell, then quit and reopen it.");
}

TEST_F(TileFixture, ASessionWithoutInputTrustWarnsAndGuidesOncePerHalfMinute) {
    show(tiled(320, 200, 64));
    env.devices.input->isTrusted = false;
    provider.onFrame = [](int, const qvtest::RecordedRequest&) { return FakeReply::json({{"ok", true}, {"stop", true}}); };
    provider.onPoll = [](int n, const J&) { return FakeReply::json(liveReply({{"id", "ax" + std::to_string(n)}})); };
    env.start();
    env.vt.advance(8 + 1.5 * 3);
    EXPECT_EQ(countLog("session: AXIsProcessTrusted=false — Quorvell has NO input-control permission (needs "
                       "Accessibility); prompting"),
              4u);
    EXPECT_EQ(env.guideReasons().size(), 1u);
    EXPECT_EQ(env.devices.input->prompts(), 1);
    env.vt.advance(30);
    EXPECT_EQ(env.guideReasons().size(), 2u);
}

} // namespace
