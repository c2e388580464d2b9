#include "main/Theme.h"

#include "main/Brand.h"
#include "platform/NotificationCenter.h"
#include "support/FileSettings.h"
#include "support/PlatformSandbox.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::Appearance;
using platform::Color;
using Theme::Mode;

class ThemeTest : public ::testing::Test {
protected:
    ThemeTest() {
        Brand::resetForTests();
        token_ = platform::notificationCenter().observe(Theme::changed, [this] { ++posted; });
    }
    ~ThemeTest() override {
        platform::notificationCenter().remove(token_);
        Brand::resetForTests();
    }

    PlatformSandbox sb;
    int posted = 0;

private:
    platform::NotificationCenter::Token token_ = 0;
};

TEST_F(ThemeTest, ModeReading) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> mode, legacy;
        Mode want;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, Mode::cyberpunk},
        {"light", "light", std::nullopt, Mode::light},
        {"dark beats legacy", "dark", false, Mode::dark},
        {"cyberpunk beats legacy", "cyberpunk", true, Mode::cyberpunk},
        {"other case ignored", "Dark", std::nullopt, Mode::cyberpunk},
        {"unknown text, legacy false", "neon", false, Mode::light},
        {"not a string, legacy true", 1, true, Mode::dark},
        {"legacy false", std::nullopt, false, Mode::light},
        {"legacy true", std::nullopt, true, Mode::dark},
        {"legacy number", std::nullopt, 1, Mode::dark},
        {"legacy text YES", std::nullopt, "YES", Mode::dark},
        {"legacy text no", std::nullopt, "no", Mode::light},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sb.defaults().remove(Theme::modeKey);
        sb.defaults().remove(Theme::legacyKey);
        if (c.mode) sb.defaults().set(Theme::modeKey, *c.mode);
        if (c.legacy) sb.defaults().set(Theme::legacyKey, *c.legacy);
        EXPECT_EQ(Theme::mode(), c.want);
        if (c.legacy) {
            EXPECT_EQ(sb.defaults().get(Theme::legacyKey), c.legacy);  // never rewritten
        }
    }
}

TEST_F(ThemeTest, DefaultsToCyberpunk) {
    EXPECT_EQ(Theme::mode(), Mode::cyberpunk);
    EXPECT_EQ(Theme::moonTitle(nullptr), "\u2726");
    EXPECT_EQ(Theme::accentText(), Color::rgb255(47, 243, 255));
    EXPECT_EQ(Theme::accent(), Color::rgb255(241, 90, 34));
    EXPECT_TRUE(Theme::isCyber());
    EXPECT_TRUE(Theme::isDark(nullptr));
}

TEST_F(ThemeTest, ToggleCyclesAndPostsOncePerStep) {
    Theme::setModeValue(Mode::light);
    EXPECT_EQ(posted, 0);
    const struct { Mode mode; const char* title; Appearance app; } steps[] = {
        {Mode::dark, "\u263E", Appearance::Dark},
        {Mode::cyberpunk, "\u2726", Appearance::Dark},
        {Mode::light, "\u263C", Appearance::Light},
    };
    int n = 0;
    for (const auto& s : steps) {
        Theme::toggle(nullptr);
        EXPECT_EQ(posted, ++n);
        EXPECT_EQ(Theme::mode(), s.mode);
        EXPECT_EQ(sb.defaults().get(Theme::modeKey), nlohmann::json(Theme::rawValue(s.mode)));
        EXPECT_EQ(Theme::moonTitle(nullptr), s.title);
        EXPECT_EQ(platform::appAppearance(), s.app);
    }
}

// A toggle that cannot be stored shows nothing new, and the user is told it was not saved.
TEST_F(ThemeTest, AToggleThatCannotBeStoredChangesNothingAndIsTold) {
    VirtualTime vt;
    auto ui = qvtest::UiDriver::install();
    ui->requestNotificationPermission(true, true, nullptr);
    qvtest::FileSettings settings("com.quorvell.agent");
    ASSERT_TRUE(Theme::set(Mode::light));
    posted = 0;
    settings.failReads(EMFILE);
    Theme::toggle(nullptr);
    vt.runUntilIdle();
    EXPECT_EQ(Theme::mode(), Mode::light);
    EXPECT_EQ(platform::appAppearance(), Appearance::Light);
    EXPECT_EQ(posted, 0);
    ASSERT_EQ(ui->posted().size(), 1u);
    EXPECT_EQ(ui->posted()[0].title, "Setting not saved");
}

TEST_F(ThemeTest, PaletteFollowsModeAndBrandAccent) {
    VirtualTime vt;
    Brand::update(JsonDict{{"custom", true}, {"accent", "#102030"}}, std::nullopt);
    const Color brand = Color::rgb255(16, 32, 48);
    const struct { Mode mode; Color bg, ink, accentText; } cases[] = {
        {Mode::light, Color::rgb255(246, 247, 251), Color::rgb255(31, 41, 64), brand},
        {Mode::dark, Color::rgb255(16, 21, 32), Color::rgb255(230, 234, 240), brand},
        {Mode::cyberpunk, Color::rgb255(10, 15, 27), Color::rgb255(230, 234, 240), Color::rgb255(47, 243, 255)},
    };
    for (const auto& c : cases) {
        Theme::setModeValue(c.mode);
        EXPECT_EQ(Theme::bg(), c.bg);
        EXPECT_EQ(Theme::ink(), c.ink);
        EXPECT_EQ(Theme::accent(), brand);
        EXPECT_EQ(Theme::accentText(), c.accentText);
    }
    Theme::setModeValue(Mode::light);
    EXPECT_EQ(Theme::surface(), (Color{1, 1, 1, 1}));
}

TEST_F(ThemeTest, ApplyStylesOneWindow) {
    const struct { Mode mode; Appearance app; std::optional<Color> background; } cases[] = {
        {Mode::cyberpunk, Appearance::Dark, Color::rgb255(10, 15, 27)},
        {Mode::dark, Appearance::Dark, std::nullopt},
        {Mode::light, Appearance::Light, std::nullopt},
    };
    platform::Window w;
    for (const auto& c : cases) {
        Theme::setModeValue(c.mode);
        Theme::apply(&w);
        EXPECT_EQ(w.appearance, c.app);
        EXPECT_EQ(w.background, c.background);
    }
    Theme::apply(nullptr);
    EXPECT_EQ(posted, 0);
}

TEST_F(ThemeTest, ApplyGlobalOnlySetsAppearance) {
    Theme::setModeValue(Mode::light);
    Theme::applyGlobal();
    EXPECT_EQ(platform::appAppearance(), Appearance::Light);
    Theme::setModeValue(Mode::cyberpunk);
    Theme::applyGlobal();
    EXPECT_EQ(platform::appAppearance(), Appearance::Dark);
    EXPECT_EQ(posted, 0);
}

} // namespace
