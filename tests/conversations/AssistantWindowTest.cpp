// The assistant window through the UI driver, with the real Api against the fake server.
#include "conversations/AssistantWindow.h"
#include "conversations/ConversationsTestEnv.h"
#include "main/Theme.h"
#include "support/FileSettings.h"

#include <cerrno>

using platform::Button;
using platform::TextView;
using ::testing::ElementsAre;

namespace convtest {
namespace {


class AssistantTest : public ConversationsTest {
protected:
    std::shared_ptr<AssistantWindow> w;
    std::shared_ptr<platform::UiWindow> win;
    int securityOpens = 0;

    void SetUp() override {
        ConversationsTest::SetUp();
        Config::setOption(AssistantWindow::voiceSetting, false);
    }
    void open(const std::string& user = "Jane Smith", bool security = true) {
        w = AssistantWindow::create("KEY-1", "QV AI", user, security ? std::function<void()>([this] { ++securityOpens; })
                                                                     : std::function<void()>());
        w->present();
        win = w->window();
    }
    std::shared_ptr<TextView> said() { return UiDriver::find<TextView>(*win, "said"); }
    std::shared_ptr<TextView> input() { return UiDriver::find<TextView>(*win, "write"); }
    std::string status() { return UiDriver::text(*win, "status"); }
    std::vector<std::string> chipTitles() {
        std::vector<std::string> out;
        for (auto& v : UiDriver::find(*win, "actions")->subviews()) out.push_back(v->displayText());
        return out;
    }
    void answer(const nlohmann::json& reply, int status = 200) {
        server.reply("POST", assist, FakeReply::json(reply, status));
    }
    // Types the question, presses Return and waits for the answer.
    void ask(const std::string& q) {
        UiDriver::type(*input(), q);
        ASSERT_TRUE(UiDriver::pressKey(*win, "\r"));
        ASSERT_TRUE(vt.runUntil([&] { return !w->busy(); }));
    }
    nlohmann::json lastBody() { return server.requestsTo(assist).back().json(); }
};

TEST_F(AssistantTest, WindowGreetingAndStarters) {
    open();
    EXPECT_THAT(ui->openWindowTitles(), ElementsAre("Ask QV AI · Quorvell"));
    EXPECT_EQ(win->contentSize(), (platform::Size{660, 580}));
    EXPECT_EQ(win->minSize, (platform::Size{500, 420}));
    EXPECT_EQ(win->firstResponder(), input());
    EXPECT_EQ(said()->plainText(),
              "QV AI\nHello Jane. Describe what is happening — or pick one of the buttons below — and I will look "
              "into it. I can see how this Mac is doing, and I can log a ticket with an engineer at any point.");
    EXPECT_THAT(chipTitles(), ElementsAre("My Mac is slow", "I can't print", "Check for missing updates",
                                          "Close an unresponsive app", "Restart my Mac", "How do I…",
                                          "I want to whitelist a website", "Log a ticket for me",
                                          "🛡 View Security Centre"));
    EXPECT_TRUE(UiDriver::clickIn(*win, "🛡 View Security Centre"));
    EXPECT_EQ(securityOpens, 1);
    EXPECT_EQ(UiDriver::text(*win, "voice"), "🔇");

    // Presenting again centres the window again and shows the same conversation.
    win->setFrame({0, 0, 660, 608});
    UiDriver::closeWindow(*win);
    w->present();
    EXPECT_EQ(win->frame().x, 390);
    EXPECT_THAT(said()->plainText(), ::testing::StartsWith("QV AI\nHello Jane."));

    auto anon = AssistantWindow::create("K", "Helper", "", {});
    EXPECT_THAT(anon->window()->contentView()->find("said")->displayText(), ::testing::StartsWith("Helper\nHello. "));
    EXPECT_EQ(anon->window()->contentView()->find("actions")->subviews().size(), 8u);
}

TEST_F(AssistantTest, EightRoundsAtMostWithTheStatusCountingUp) {
    Gate gate;
    int n = 0;
    server.handle("POST", assist, gate.hold([&](const RecordedRequest&) {
        ++n;
        return FakeReply::json({{"ok", true}, {"done", false}, {"state", {{"step", n}}}, {"reply", "after " + std::to_string(n)}});
    }));
    open();
    UiDriver::type(*input(), "  My printer is offline \n");
    ASSERT_TRUE(UiDriver::pressKey(*win, "\r"));
    EXPECT_EQ(input()->plainText(), "");
    EXPECT_EQ(status(), "QV AI is thinking…");
    EXPECT_TRUE(chipTitles().empty());
    for (int k = 1; k <= 8; ++k) {
        ASSERT_TRUE(vt.runUntil([&] { return gate.arrived() == k; })) << k;
        if (k > 1) {
            EXPECT_EQ(status(), "QV AI is looking into it… (" + std::to_string(k) + ")");
        }
        EXPECT_TRUE(w->busy());
        gate.release();
    }
    ASSERT_TRUE(vt.runUntil([&] { return !w->busy(); }));
    auto rq = server.requestsTo(assist);
    ASSERT_EQ(rq.size(), 8u);
    EXPECT_FALSE(rq[0].json().contains("state"));
    EXPECT_EQ(rq[1].json()["state"], (nlohmann::json{{"step", 1}}));
    EXPECT_EQ(rq[7].json()["state"], (nlohmann::json{{"step", 7}}));
    EXPECT_EQ(rq[0].header("authorization"), "Bearer KEY-1");
    EXPECT_EQ(rq[0].json(), (nlohmann::json{{"messages", {{{"role", "user"}, {"text", "My printer is offline"}}}},
                                             {"platform", "mac"}}));
    EXPECT_THAT(said()->plainText(), ::testing::EndsWith("Jane Smith\nMy printer is offline\n\nQV AI\nafter 8"));
    EXPECT_EQ(status(), "");
    EXPECT_EQ(chipTitles().size(), 9u);
    EXPECT_EQ(w->turns().back(), (nlohmann::json{{"role", "assistant"}, {"text", "after 8"}}));
}

TEST_F(AssistantTest, FailuresShowARedLineAndKeepTheQuestion) {
    struct Case {
        int status;
        std::string body;
        std::string reason;
    };
    const Case cases[] = {
        {200, R"({"ok":false})", "DA VEV answered 200, which usually means the answer took too long"},
        {500, "oops", "DA VEV answered 500, which usually means the answer took too long"},
        {200, R"({"ok":false,"error":"Quota used up"})", "Quota used up"},
        {200, R"({"ok":"yes","reply":"x"})", "DA VEV answered 200, which usually means the answer took too long"},
    };
    open();
    int asked = 0;
    for (const auto& c : cases) {
        server.reply("POST", assist, FakeReply::raw(c.body, "application/json", c.status));
        ask("q" + std::to_string(++asked));
        EXPECT_THAT(said()->plainText(), ::testing::EndsWith("QV AI\nSorry — I could not get an answer just now (" +
                                                             c.reason + "). Try again, or log a ticket from the menu."));
        EXPECT_EQ(said()->text().runs().back().attrs.color, platform::UiColor::named(platform::SystemColor::Text));
        EXPECT_EQ(chipTitles().size(), 9u);
    }
    EXPECT_EQ(w->turns().size(), 4u) << "unanswered questions stay in the conversation";

    server.stop();
    ask("anyone?");
    EXPECT_THAT(said()->plainText(), ::testing::HasSubstr("(no connection)"));
    auto runs = said()->text().runs();
    // The failure heading is red.
    auto heading = std::find_if(runs.rbegin(), runs.rend(), [](auto& r) { return r.text.find("QV AI") != std::string::npos; });
    ASSERT_NE(heading, runs.rend());
    EXPECT_EQ(heading->attrs.color, platform::UiColor::named(platform::SystemColor::Red));
}

TEST_F(AssistantTest, BlankInputAndReturnWhileBusyDoNothing) {
    Gate gate;
    server.handle("POST", assist, gate.hold([](const RecordedRequest&) { return FakeReply::json({{"ok", true}, {"reply", "ok"}}); }));
    open();
    UiDriver::type(*input(), " \n\t ");
    EXPECT_TRUE(UiDriver::pressKey(*win, "\r"));
    EXPECT_TRUE(UiDriver::clickIn(*win, "send"));
    vt.runUntilIdle();
    EXPECT_EQ(count(assist), 0u);
    EXPECT_EQ(said()->plainText().find("Jane Smith"), std::string::npos);

    input()->setPlainText("first");
    UiDriver::pressKey(*win, "\r");
    ASSERT_TRUE(vt.runUntil([&] { return gate.arrived() == 1; }));
    UiDriver::type(*input(), "second");
    EXPECT_TRUE(UiDriver::pressKey(*win, "\r")) << "Return is taken, never a line break";
    EXPECT_FALSE(UiDriver::find<Button>(*win, "send")->enabled);
    EXPECT_EQ(input()->plainText(), "second");
    gate.release();
    ASSERT_TRUE(vt.runUntil([&] { return !w->busy(); }));
    EXPECT_EQ(count(assist), 1u);
    EXPECT_TRUE(UiDriver::find<Button>(*win, "send")->enabled);
}

TEST_F(AssistantTest, StartersSendOrFillTheInput) {
    answer({{"ok", true}, {"reply", "Let me see."}});
    open();
    ASSERT_TRUE(UiDriver::clickIn(*win, "Close an unresponsive app"));
    ASSERT_TRUE(vt.runUntil([&] { return !w->busy(); }));
    EXPECT_EQ(lastBody()["messages"][0]["text"], "An app has stopped responding and I need to close it.");

    ASSERT_TRUE(UiDriver::clickIn(*win, "How do I…"));
    EXPECT_EQ(input()->plainText(), "How do I ");
    EXPECT_EQ(input()->selection(), (TextView::Range{9, 0}));
    EXPECT_EQ(win->firstResponder(), input());
    EXPECT_EQ(count(assist), 1u);
}

TEST_F(AssistantTest, ThirtyTurnsAtMostNewestLast) {
    answer({{"ok", true}, {"reply", "noted"}});
    open();
    for (int i = 1; i <= 16; ++i) ask("question " + std::to_string(i));
    auto messages = lastBody()["messages"];
    ASSERT_EQ(messages.size(), 30u);
    EXPECT_EQ(messages[0], (nlohmann::json{{"role", "assistant"}, {"text", "noted"}}));
    EXPECT_EQ(messages[29], (nlohmann::json{{"role", "user"}, {"text", "question 16"}}));
    EXPECT_EQ(server.requestsTo(assist)[14].json()["messages"].size(), 29u);
}

TEST_F(AssistantTest, AnswerWithArticlesTicketAndFixChips) {
    answer({{"ok", true},
            {"reply", "**Restart** the spooler."},
            {"ticket", "T-42"},
            {"articles",
             {{{"title", "Printing guide"}, {"url", "https://help.example/print"}},
              {{"title", "No address"}, {"url", ""}},
              {{"title", "Local file"}, {"url", "file:///etc/passwd"}}}},
            {"actions",
             {{{"label", "Reset printing"}, {"what", "Clears the queue"}, {"script", "echo reset"}},
              {{"label", "Empty"}, {"script", ""}}}}});
    open();
    ask("printer");
    EXPECT_THAT(said()->plainText(),
                ::testing::EndsWith("QV AI\nRestart the spooler.\n📄 Printing guide  https://help.example/print\n📄 Local "
                                    "file  file:///etc/passwd"));
    EXPECT_EQ(status(), "Ticket T-42 has been logged for you.");
    EXPECT_THAT(chipTitles(), ElementsAre("▶ Reset printing"));
    auto chip = UiDriver::find<Button>(*win, "Reset printing");
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->toolTip, "Clears the queue");
    EXPECT_EQ(chip->represented[AssistantWindow::scriptKey], "echo reset");

    // Links open only as web addresses.
    EXPECT_TRUE(UiDriver::clickLink(*said(), "https://help.example/print"));
    EXPECT_FALSE(UiDriver::clickLink(*said(), "  file:///etc/passwd")) << "shown, not linked";
    platform::TextAttributes sneaky;
    sneaky.link = "file:///Applications/Calculator.app";
    said()->append("x", sneaky);
    EXPECT_TRUE(UiDriver::clickLink(*said(), sneaky.link));
    EXPECT_THAT(ui->openedUrls(), ElementsAre("https://help.example/print"));

    // All fixes without scripts: the starters come back.
    answer({{"ok", true}, {"reply", "ok"}, {"actions", {{{"label", "Nothing"}, {"script", ""}}}}});
    ask("again");
    EXPECT_EQ(chipTitles().size(), 9u);
    EXPECT_EQ(status(), "");
}

TEST_F(AssistantTest, ChipsFlowInRowsAndReflowWhenTheWindowNarrows) {
    // Labels of eight letters make chips 100 points wide.
    nlohmann::json actions = nlohmann::json::array();
    for (int i = 0; i < 13; ++i) actions.push_back({{"label", std::string("abcdefg") + char('a' + i)}, {"script", "true"}});
    answer({{"ok", true}, {"reply", "Pick one"}, {"actions", actions}});
    open();
    ask("many");
    auto chips = UiDriver::find(*win, "actions")->subviews();
    ASSERT_EQ(chips.size(), 13u);
    EXPECT_EQ(chips[0]->frame().width, 100);
    struct Case {
        double windowWidth;
        std::vector<std::pair<double, double>> origins;  // of chips 0, 5, 6, 12
    };
    const Case cases[] = {
        {660, {{0, 86}, {530, 86}, {0, 56}, {0, 26}}},
        // 484 points: four a row; the fourth row would fall below the bottom and sits on it.
        {500, {{0, 86}, {106, 56}, {212, 56}, {0, 0}}},
        {900, {{0, 86}, {530, 86}, {636, 86}, {424, 56}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(UiDriver::resize(*win, c.windowWidth, 580));
        size_t idx[] = {0, 5, 6, 12};
        for (size_t k = 0; k < 4; ++k) {
            auto f = chips[idx[k]]->frame();
            EXPECT_EQ(std::make_pair(f.x, f.y), c.origins[k]) << c.windowWidth << " chip " << idx[k];
        }
    }
}

TEST_F(AssistantTest, HamburgerThemeAndVoiceButtons) {
    open();
    platform::View* pressed = nullptr;
    w->onHamburger = [&](platform::View& v) { pressed = &v; };
    ASSERT_TRUE(UiDriver::clickIn(*win, "burger"));
    EXPECT_EQ(pressed, UiDriver::find(*win, "burger").get());

    std::string before = UiDriver::text(*win, "moon");
    ASSERT_TRUE(UiDriver::clickIn(*win, "moon"));
    vt.runUntilIdle();
    EXPECT_NE(UiDriver::text(*win, "moon"), before);
    EXPECT_EQ(UiDriver::text(*win, "moon"), Theme::moonTitle(win.get()));

    auto voice = UiDriver::find<Button>(*win, "voice");
    EXPECT_EQ(voice->toolTip, "Voice off");
    UiDriver::clickView(*voice);
    EXPECT_EQ(voice->title, "🔊");
    EXPECT_EQ(voice->toolTip, "Voice on — read answers aloud");
    EXPECT_TRUE(Config::option(AssistantWindow::voiceSetting));
}

// A theme or voice change that cannot be stored is not kept, and the user is told so each time.
TEST_F(AssistantTest, AThemeOrVoiceChangeThatCannotBeStoredIsToldNotSaved) {
    qvtest::FileSettings settings("com.quorvell.agent");
    ASSERT_TRUE(Config::setOption(AssistantWindow::voiceSetting, false));
    ui->requestNotificationPermission(true, true, nullptr);
    open();
    settings.failReads(EMFILE);
    const std::string moon = UiDriver::text(*win, "moon");
    ASSERT_TRUE(UiDriver::clickIn(*win, "moon"));
    ASSERT_TRUE(UiDriver::clickIn(*win, "voice"));
    vt.runUntilIdle();
    EXPECT_EQ(UiDriver::text(*win, "moon"), moon);
    EXPECT_FALSE(Config::option(AssistantWindow::voiceSetting));
    int told = 0;
    for (const auto& n : ui->posted()) told += n.title == "Setting not saved";
    EXPECT_EQ(told, 2);
}

} // namespace
} // namespace convtest
