// Screenshots in virtual time with a scripted window list and window images, posted to the
// fake provider server.
#include "InventoryTestEnv.h"
#include "inventory/MacShots.h"
#include "main/Config.h"
#include "platform/Crypto.h"
#include "platform/Jpeg.h"
#include "support/FakeProviderServer.h"


using namespace invtest;

namespace {

class ShotsTest : public CollectorTest {
protected:
    qvtest::FakeProviderServer server;
    bool permitted = true;
    int width = 1280, height = 800;
    std::vector<MacShots::Window> windows{{77, 25, 901, "menu"}, {88, 0, 902, "Other app"}, {77, 0, 903, "Quarterly report.xlsx"}};
    std::vector<int64_t> imaged;
    std::shared_ptr<MacShots> shots;

    void SetUp() override {
        Config::setServer(server.baseUrl());
        MacShots::Sources s;
        s.permitted = [this] { return permitted; };
        s.frontPid = [] { return std::optional<int32_t>(77); };
        s.windows = [this] { return std::optional<std::vector<MacShots::Window>>(windows); };
        s.windowImage = [this](int64_t n) -> std::optional<MacShots::Image> {
            imaged.push_back(n);
            MacShots::Image img;
            img.width = width;
            img.height = height;
            img.rgba.resize(size_t(width) * height * 4);
            for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = uint8_t((i * 7 + i / 4099) & 0xff);
            return img;
        };
        shots = MacShots::make(s);
    }
    std::vector<nlohmann::json> posts() {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requestsTo("/qvrmm/agent/monitor-shot")) out.push_back(r.json());
        return out;
    }
    void configure(bool on, int64_t interval, bool now = false) {
        shots->configure(on, interval, now, "tray-key-2");
        vt.runUntilIdle();
    }
    static std::pair<int, int> jpegSize(const std::string& b64) {
        auto decoded = platform::jpeg::decode(platform::crypto::base64Decode(b64).value_or(""));
        if (!decoded) return {0, 0};
        return {decoded->width, decoded->height};
    }
};

TEST_F(ShotsTest, IntervalClamps) {
    const std::pair<int64_t, int64_t> cases[] = {{0, 900}, {-1, 900}, {1, 120}, {120, 120}, {121, 121}, {14400, 14400}, {14401, 14400}};
    for (const auto& [in, out] : cases) {
        shots->configure(false, in, false, "k");
        vt.runUntilIdle();
        EXPECT_EQ(shots->intervalForTests(), out) << in;
    }
}

TEST_F(ShotsTest, FirstShotAfterEightSecondsThenEveryIntervalWithOneBadge) {
    configure(true, 900);
    configure(true, 900);  // twice: still one badge, same schedule
    ASSERT_NE(shots->badge(), nullptr);
    ASSERT_TRUE(shots->badge()->shown());
    EXPECT_EQ(shots->badge()->shown()->window.content.find("badge")->text, "●  Workforce monitoring — screenshots");
    EXPECT_TRUE(shots->isOn());
    vt.advance(7);
    EXPECT_TRUE(posts().empty());
    vt.advance(1);
    ASSERT_EQ(posts().size(), 1u);
    const auto p = posts()[0];
    EXPECT_EQ(p["kind"], "periodic");
    EXPECT_EQ(p["perm"], "granted");
    EXPECT_EQ(p["title"], "Quarterly report.xlsx");
    EXPECT_EQ(jpegSize(p["image"]), std::make_pair(1280, 800));
    EXPECT_EQ(imaged, (std::vector<int64_t>{903}));  // the app's own window at layer 0
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/monitor-shot")[0].header("authorization"), "Bearer tray-key-2");
    // The badge flashes, then returns to its base colour.
    EXPECT_EQ(shots->badge()->shown()->background, ShotBadge::flash);
    vt.advance(0.7);
    EXPECT_EQ(shots->badge()->shown()->background, ShotBadge::base);

    // Check-ins every 300 s repeating the same interval do not delay the next shot.
    for (int i = 0; i < 3; ++i) {
        vt.advance(300);
        configure(true, 900);
    }
    EXPECT_EQ(posts().size(), 2u);  // 8 + 900 = 908 < 908.7

    configure(false, 900);
    EXPECT_FALSE(shots->isOn());
    EXPECT_EQ(shots->badge(), nullptr);
    vt.advance(3600);
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(ShotsTest, RequestedShotOnlyWhenEnabled) {
    configure(false, 900, true);
    EXPECT_TRUE(posts().empty());
    configure(true, 900, true);
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(posts()[0]["kind"], "requested");
    vt.advance(8);
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(ShotsTest, ScalingTitleAndDroppedShots) {
    width = 1601;
    height = 1000;
    windows[2].title = std::string(301, 't');
    configure(true, 900, true);
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(jpegSize(posts()[0]["image"]), std::make_pair(1600, 999));
    EXPECT_EQ(posts()[0]["title"].get<std::string>().size(), 300u);

    width = 1600;
    configure(true, 900, true);
    EXPECT_EQ(jpegSize(posts()[1]["image"]), std::make_pair(1600, 1000));

    // Only windows above layer 0: no shot, no blink.
    windows = {{77, 3, 901, "panel"}};
    vt.advance(0.7);
    configure(true, 900, true);
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(shots->badge()->shown()->background, ShotBadge::base);
    // A tiny image is dropped too.
    windows = {{77, 0, 905, "w"}};
    width = 7;
    configure(true, 900, true);
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(ShotsTest, WithoutPermissionEveryTickPostsDeniedOnly) {
    permitted = false;
    configure(true, 120, true);
    vt.advance(8);
    const auto bodies = server.requestsTo("/qvrmm/agent/monitor-shot");
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& b : bodies) EXPECT_EQ(b.body, "{\"perm\":\"denied\"}");
    EXPECT_TRUE(imaged.empty());
}

} // namespace
