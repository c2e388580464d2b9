// Remote input events turned into synthetic events on the shown display.
#include "RemoteTestEnv.h"

#include <gtest/gtest.h>

using platform::MouseEventType;
using platform::Point;
using J = nlohmann::json;

namespace {

struct InputFixture : ::testing::Test {
    remotetest::RemoteEnv env;
    std::vector<qvtest::FakeInput::Event> events() { return env.devices.input->events(); }
    void apply(const std::string& json) {
        std::vector<JsonDict> list;
        for (const auto& e : J::parse(json)) list.push_back(e);
        env.remote->applyInput(list);
    }
};

TEST_F(InputFixture, DownMovesFirstAndHoldsTheButtonSoMovesBecomeDrags) {
    apply(R"([{"kind": "down", "x": 0.5, "y": 0.5}, {"kind": "move", "x": 0.25, "y": 0.75}])");
    auto e = events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].type, MouseEventType::Moved);
    EXPECT_EQ(e[0].at, (Point{720, 450}));
    EXPECT_EQ(e[1].type, MouseEventType::LeftDown);
    EXPECT_EQ(e[1].at, (Point{720, 450}));
    EXPECT_EQ(e[1].button, 0);
    EXPECT_EQ(e[1].clickState, 1);
    EXPECT_EQ(e[2].type, MouseEventType::LeftDragged);
    EXPECT_EQ(e[2].at, (Point{360, 675}));
    EXPECT_EQ(env.remote->heldButtons(), (std::set<std::string>{"left"}));
    apply(R"([{"kind": "up", "x": 0.25, "y": 0.75}, {"kind": "move", "x": 0, "y": 0}])");
    e = events();
    EXPECT_EQ(e[3].type, MouseEventType::LeftDragged);  // the move of the release, still held
    EXPECT_EQ(e[4].type, MouseEventType::LeftUp);
    EXPECT_EQ(e[5].type, MouseEventType::Moved);
}

TEST_F(InputFixture, ButtonsAndTheirEventTypes) {
    struct Case {
        const char* button;
        MouseEventType down, up;
        int number;
        const char* held;
    } cases[] = {{"right", MouseEventType::RightDown, MouseEventType::RightUp, 1, "right"},
                 {"middle", MouseEventType::OtherDown, MouseEventType::OtherUp, 2, "middle"},
                 {"", MouseEventType::LeftDown, MouseEventType::LeftUp, 0, "left"},
                 {"back", MouseEventType::LeftDown, MouseEventType::LeftUp, 0, "back"}};
    for (const auto& c : cases) {
        env.devices.input->clear();
        apply(J::array({{{"kind", "down"}, {"x", 0.1}, {"y", 0.1}, {"button", c.button}},
                           {{"kind", "move"}, {"x", 0.2}, {"y", 0.2}}})
                  .dump());
        auto e = events();
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[1].type, c.down) << c.button;
        EXPECT_EQ(e[1].button, c.number) << c.button;
        // Only a held left button drags ("" is the left button).
        EXPECT_EQ(e[2].type, std::string(c.held) == "left" ? MouseEventType::LeftDragged : MouseEventType::Moved)
            << c.button;
        EXPECT_TRUE(env.remote->heldButtons().count(c.held)) << c.button;
        apply(J::array({{{"kind", "up"}, {"x", 0.2}, {"y", 0.2}, {"button", c.button}}}).dump());
        EXPECT_EQ(events().back().type, c.up) << c.button;
        EXPECT_TRUE(env.remote->heldButtons().empty()) << c.button;
    }
}

TEST_F(InputFixture, PointsAreClampedToTheShownDisplayWhereverItIs) {
    env.devices.screen->setDisplays({platform::DisplayInfo{1, {0, 0, 1440, 900}}, platform::DisplayInfo{2, {-1280, -100, 1280, 1024}}}, 1);
    apply(R"([{"kind": "move", "x": 1.7, "y": -0.2}])");
    EXPECT_EQ(events().back().at, (Point{1440, 0}));
    env.macScreen->start(1);  // the left display, position 1 of the list
    ASSERT_EQ(env.macScreen->activeDisplayID(), 2u);
    apply(R"([{"kind": "move", "x": 0.5, "y": 0}])");
    EXPECT_EQ(events().back().at, (Point{-640, -100}));
}

TEST_F(InputFixture, WheelKeysAndText) {
    apply(R"([{"kind": "wheel", "code": 120}, {"kind": "wheel", "code": -120}, {"kind": "wheel", "code": 0},
              {"kind": "key", "code": 67, "mods": ["win"]}, {"kind": "key", "code": 112},
              {"kind": "key", "code": 13, "mods": ["ctrl", "alt", "shift", "fn"]},
              {"kind": "text", "text": "é👍"}, {"kind": "text", "text": ""}, {"kind": "hover"}])");
    auto e = events();
    ASSERT_EQ(e.size(), 3u + 2 + 2 + 4);
    EXPECT_EQ(e[0].lines, 3);
    EXPECT_EQ(e[1].lines, -3);
    EXPECT_EQ(e[2].lines, -3);
    EXPECT_EQ(e[3].what, "key");
    EXPECT_EQ(e[3].keyCode, 8);
    EXPECT_TRUE(e[3].down);
    EXPECT_EQ(e[3].flags, platform::kFlagCommand);
    EXPECT_FALSE(e[4].down);
    EXPECT_EQ(e[4].flags, platform::kFlagCommand);
    EXPECT_EQ(e[5].keyCode, 36);  // F1 (112) has no row: nothing for it
    EXPECT_EQ(e[5].flags, platform::kFlagControl | platform::kFlagOption | platform::kFlagShift);
    EXPECT_EQ(e[7].units, u"é");
    EXPECT_TRUE(e[7].down);
    EXPECT_FALSE(e[8].down);
    EXPECT_EQ(e[9].units, u"👍");
    EXPECT_EQ(e[9].units.size(), 2u);
    EXPECT_FALSE(e[10].down);
}

TEST_F(InputFixture, TheKeyTableCoversLettersDigitsAndTheNamedKeys) {
    const std::pair<int, int> rows[] = {{65, 0},   {66, 11},  {90, 6},   {48, 29},  {57, 25},  {8, 51},
                                        {9, 48},   {27, 53},  {32, 49},  {46, 117}, {37, 123}, {38, 126},
                                        {39, 124}, {40, 125}, {36, 115}, {35, 119}, {33, 116}, {34, 121}};
    for (auto [vk, mac] : rows) {
        env.devices.input->clear();
        apply(J::array({{{"kind", "key"}, {"code", vk}}}).dump());
        auto e = events();
        ASSERT_EQ(e.size(), 2u) << vk;
        EXPECT_EQ(e[0].keyCode, mac) << vk;
    }
    for (int vk : {16, 17, 18, 91, 186, 112, 0}) {
        env.devices.input->clear();
        apply(J::array({{{"kind", "key"}, {"code", vk}}}).dump());
        EXPECT_TRUE(events().empty()) << vk;
    }
}

TEST_F(InputFixture, WithoutTrustNothingIsPostedAndTheGuideShowsOncePerTwentySeconds) {
    env.devices.input->isTrusted = false;
    std::string ten = "[";
    for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"kind": "move", "x": 0.1, "y": 0.1})";
    ten += "]";
    apply(ten);
    env.vt.advance(5);
    apply(ten);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(env.devices.input->prompts(), 2);
    EXPECT_EQ(env.guideReasons(), (std::vector<std::optional<std::string>>{
                                      "A technician is connected and needs permission to use the mouse and keyboard on this Mac."}));
    EXPECT_EQ(remotetest::countLog("input: dropping events — input-control not granted to Quorvell (System Settings ▸ "
                                   "Privacy & Security ▸ Accessibility); showing the permissions guide"),
              1u);
    env.vt.advance(16);
    apply(ten);
    EXPECT_EQ(env.guideReasons().size(), 2u);
}

TEST_F(InputFixture, ReleaseLetsGoOfEveryHeldButtonAtThePointer) {
    env.remote->releaseButtons();
    EXPECT_TRUE(events().empty());
    apply(R"([{"kind": "down", "x": 0.1, "y": 0.1}, {"kind": "down", "x": 0.2, "y": 0.2, "button": "right"}])");
    env.devices.input->pointer = {500, 300};
    env.devices.input->clear();
    env.remote->releaseButtons();
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, MouseEventType::LeftUp);
    EXPECT_EQ(e[0].at, (Point{500, 300}));
    EXPECT_EQ(e[1].type, MouseEventType::RightUp);
    EXPECT_TRUE(env.remote->heldButtons().empty());
}

} // namespace
