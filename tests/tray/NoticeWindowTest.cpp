// The notice panel as a widget tree and its modal answer.
#include "support/UiDriver.h"
#include "tray/NoticeWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using platform::SystemColor;
using platform::UiColor;

namespace {

class NoticeWindowTest : public ::testing::Test {
protected:
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    std::vector<std::string> opened;
    std::function<void(const std::string&)> opener = [this](const std::string& u) { opened.push_back(u); };
    UiColor blue = UiColor::fixed({0, 0, 1, 1});
    void SetUp() override { ui->setActivationPolicy(platform::ActivationPolicy::Accessory); }
};

TEST_F(NoticeWindowTest, CriticalPanelIsRedWithoutCloseGlyphAndReturnsTrue) {
    ui->pressInNextWindow("\x1b");
    ui->pressInNextWindow("Acknowledge");
    EXPECT_TRUE(NoticeWindow::show("Title", "Body", true, "Critical alert", blue, "", "", opener));
    auto w = ui->windows().at(0);
    EXPECT_EQ(w.width, 460);
    EXPECT_EQ(w.level, 8);
    EXPECT_TRUE(w.borderless);
    EXPECT_EQ(w.content.find("close"), nullptr);
    EXPECT_EQ(w.content.find("badge-glyph")->text, "!");
    EXPECT_EQ(w.content.find("stripe")->fill, UiColor::named(SystemColor::Red));
    EXPECT_EQ(w.content.find("main")->fill, UiColor::named(SystemColor::Red));
    EXPECT_EQ(w.content.find("title")->wrapWidth, 406);
    EXPECT_EQ(ui->beeps(), 1);
    EXPECT_EQ(ui->activationPolicy(), platform::ActivationPolicy::Accessory);
    EXPECT_THAT(ui->policyChanges(), ::testing::ElementsAre(platform::ActivationPolicy::Accessory,
                                                              platform::ActivationPolicy::Regular,
                                                              platform::ActivationPolicy::Accessory));
}

TEST_F(NoticeWindowTest, OrdinaryPanelAnswers) {
    struct Case {
        std::string press;
        bool acknowledged;
    };
    for (const auto& c : {Case{"\x1b", false}, Case{"close", false}, Case{"OK", true}, Case{"\r", true}}) {
        ui->pressInNextWindow(c.press);
        EXPECT_EQ(NoticeWindow::show("T", "B", false, "Acme", blue), c.acknowledged) << c.press;
    }
    auto w = ui->windows().back();
    EXPECT_EQ(w.content.find("badge-glyph")->text, "i");
    EXPECT_EQ(w.content.find("caption")->text, "ACME");
    EXPECT_EQ(w.content.find("stripe")->fill, blue);
    EXPECT_EQ(w.content.find("link"), nullptr);
    EXPECT_EQ(ui->beeps(), 0);
}

TEST_F(NoticeWindowTest, LinkButtonOpensOnceBeforeTheLoopEndsAndAcknowledges) {
    ui->pressInNextWindow("Read more");
    EXPECT_TRUE(NoticeWindow::show("T", "B", false, "Acme", blue, "https://psa.example/kb", "Read more",
                                   [this](const std::string& u) {
                                       EXPECT_EQ(ui->modalStops(), 0);  // still inside the loop
                                       opened.push_back(u);
                                   }));
    EXPECT_EQ(opened, std::vector<std::string>{"https://psa.example/kb"});
    ui->pressInNextWindow("Read more");
    EXPECT_TRUE(NoticeWindow::show("T", "B", false, "Acme", blue, "https://psa.example/kb", "Read more", nullptr));
    // A link without a caption, or a caption without a link, shows no link button.
    ui->pressInNextWindow("OK");
    NoticeWindow::show("T", "B", false, "Acme", blue, "https://psa.example/kb", "", opener);
    EXPECT_EQ(ui->windows().back().content.find("link"), nullptr);
    ui->pressInNextWindow("OK");
    NoticeWindow::show("T", "B", false, "Acme", blue, "", "Read more", opener);
    EXPECT_EQ(ui->windows().back().content.find("link"), nullptr);
    EXPECT_EQ(opened.size(), 1u);
}

} // namespace
