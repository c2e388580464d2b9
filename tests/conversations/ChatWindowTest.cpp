// Team chat through the UI driver, with the real Api against the fake server.
#include "conversations/ChatWindow.h"
#include "conversations/ConversationsTestEnv.h"
#include "support/TempDir.h"

#include <fstream>

using platform::Button;
using platform::Font;
using platform::StyledText;
using platform::TextAttributes;
using platform::TextView;
using ::testing::ElementsAre;

namespace convtest {
namespace {

constexpr const char* state = "/qvpsa/team-chat/state";

TEST(ChatHtmlTest, ComposerTextAsMinimalHtml) {
    TextAttributes plain, bold, italic, boldItalic, underline;
    plain.font = Font::system(13);
    bold.font = Font::bold(13);
    italic.font = Font::system(13).withItalic(true);
    boldItalic.font = Font::bold(13).withItalic(true);
    underline.font = Font::system(13);
    underline.underline = 1;
    auto text = [](std::vector<std::pair<std::string, TextAttributes>> pieces) {
        StyledText t;
        for (auto& [s, a] : pieces) t.append(s, a);
        return t;
    };
    struct Case {
        StyledText text;
        std::string html;
    };
    TextAttributes noFont;
    const Case cases[] = {
        {text({{"Hi & ", plain}, {"bye", bold}}), "<p>Hi &amp; <b>bye</b></p>"},
        {text({{"ab", boldItalic}, {"c", italic}}), "<p><b><i>ab</i></b><i>c</i></p>"},
        {text({{"a\nb", underline}}), "<p><u>a<br>b</u></p>"},
        {text({{"<", plain}}), "<p>&lt;</p>"},
        {text({{"x 😀 >", noFont}}), "<p>x 😀 &gt;</p>"},
        {text({{" a ", bold}, {"\n", plain}}), "<p><b> a </b><br></p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatWindow::html(c.text), c.html) << c.html;
}

TEST(ChatTimeTest, ThisYearWithoutTheYear) {
    VirtualTime vt;  // the clock reads 14 November 2023
    EXPECT_EQ(ChatWindow::time(1700000000, "UTC"), "Tue 14 Nov · 22:13");
    EXPECT_EQ(ChatWindow::time(1600000000, "UTC"), "Sun 13 Sept 2020 · 12:26");
    EXPECT_EQ(ChatWindow::time(1700000000, "Asia/Tokyo"), "Wed 15 Nov · 07:13");
}

class ChatTest : public ConversationsTest {
protected:
    std::shared_ptr<ChatWindow> c;
    std::shared_ptr<platform::UiWindow> win;
    nlohmann::json chats = {{{"id", 7}, {"name", "Support team"}, {"unread", 0}},
                            {{"id", 9}, {"name", "Ann"}, {"unread", 3}}};
    nlohmann::json colleagues = {{{"uid", 41}, {"name", "Ann Lee"}}, {{"uid", 42}, {"name", "Bo Chan"}}};

    void SetUp() override {
        ConversationsTest::SetUp();
        server.handle("POST", state, [this](const RecordedRequest&) {
            return FakeReply::json({{"ok", true}, {"chats", chats}, {"colleagues", colleagues}});
        });
    }
    void open() {
        c = ChatWindow::create("KEY-9");
        c->present();
        win = c->window();
        ASSERT_TRUE(waitCompleted(1));
    }
    std::shared_ptr<TextView> composer() { return UiDriver::find<TextView>(*win, "composer"); }
    std::string messages() { return UiDriver::text(*win, "messages"); }
    std::vector<std::shared_ptr<platform::View>> rows() {
        return UiDriver::find<platform::ScrollView>(*win, "chats")->documentView()->subviews();
    }
    static nlohmann::json msg(int id, const std::string& text) {
        return {{"id", id}, {"who", "Ann"}, {"at", 1700000000}, {"text", text}};
    }
    void thread(int chat, nlohmann::json messages, const std::string& title = "Ann") {
        server.reply("POST", "/qvpsa/team-chat/" + std::to_string(chat),
                     FakeReply::json({{"ok", true}, {"id", chat}, {"title", title}, {"messages", messages}}));
    }
    std::vector<nlohmann::json> afters(int chat) {
        std::vector<nlohmann::json> out;
        for (auto& r : server.requestsTo("/qvpsa/team-chat/" + std::to_string(chat))) out.push_back(r.json()["after"]);
        return out;
    }
};

TEST_F(ChatTest, ListRowsAndContainerHeight) {
    open();
    EXPECT_THAT(ui->openWindowTitles(), ElementsAre("Chat to colleagues · DA VEV"));
    EXPECT_EQ(server.requestsTo(state)[0].header("authorization"), "Bearer KEY-9");
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->displayText(), "Support team");
    EXPECT_EQ(r[1]->displayText(), "Ann  (3)");
    EXPECT_EQ(r[1]->frame(), (platform::Rect{2, 32, 200, 26}));
    auto container = UiDriver::find<platform::ScrollView>(*win, "chats")->documentView();
    EXPECT_TRUE(container->flipped);
    EXPECT_EQ(container->frame().height, 466) << "fills the visible height";

    chats = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) chats.push_back({{"id", 100 + i}, {"name", "c" + std::to_string(i)}, {"unread", 0}});
    vt.advance(4);
    ASSERT_TRUE(waitCompleted(2));
    EXPECT_EQ(container->frame().height, 600);
    EXPECT_EQ(rows().size(), 20u);
}

TEST_F(ChatTest, PollsEveryFourSecondsOnlyWhileShown) {
    thread(9, nlohmann::json::array({msg(5, "hello"), msg(6, "there")}));
    open();
    ASSERT_TRUE(UiDriver::clickIn(*win, "Ann  (3)"));
    ASSERT_TRUE(waitCompleted(2));
    EXPECT_EQ(UiDriver::text(*win, "heading"), "Ann");
    const std::string at = ChatWindow::time(1700000000);
    const std::string shown = "Ann · " + at + "\nhello\n\nAnn · " + at + "\nthere\n\n";
    EXPECT_EQ(messages(), shown);
    EXPECT_EQ(c->lastMessageId(), 6);

    vt.advance(4);
    ASSERT_TRUE(waitCompleted(4));
    EXPECT_EQ(count(state), 2u);
    EXPECT_THAT(afters(9), ElementsAre(0, 6));
    EXPECT_EQ(rows()[1]->kind(), platform::View::Kind::Button);
    EXPECT_EQ(std::static_pointer_cast<Button>(rows()[1])->state, platform::ItemState::On);
    EXPECT_EQ(messages(), shown) << "the same messages again are not appended";

    UiDriver::closeWindow(*win);
    EXPECT_EQ(vt.dispatch().pending("main"), 0u) << "a closed window keeps no poll armed";
    vt.advance(40);
    vt.runUntilIdle();
    EXPECT_EQ(count(state), 2u);
    c->present();
    ASSERT_TRUE(waitCompleted(5));
    EXPECT_EQ(count(state), 3u);
}

TEST_F(ChatTest, ALateReplyForAnotherChatIsDropped) {
    Gate slow;
    server.handle("POST", "/qvpsa/team-chat/9", slow.hold([](const RecordedRequest&) {
        return FakeReply::json({{"ok", true}, {"id", 9}, {"title", "Ann"}, {"messages", {msg(1, "late")}}});
    }));
    thread(7, nlohmann::json::array({msg(3, "support here")}), "Support team");
    open();
    UiDriver::clickIn(*win, "Ann  (3)");
    ASSERT_TRUE(waitFor([&] { return slow.arrived() == 1; }));
    UiDriver::clickIn(*win, "Support team");
    ASSERT_TRUE(waitCompleted(2));
    slow.release();
    ASSERT_TRUE(waitCompleted(3));
    EXPECT_EQ(UiDriver::text(*win, "heading"), "Support team");
    EXPECT_EQ(messages(), "Ann · " + ChatWindow::time(1700000000) + "\nsupport here\n\n");
}

TEST_F(ChatTest, OverlappingLoadsAddEachMessageOnce) {
    Gate gate;
    server.handle("POST", "/qvpsa/team-chat/9", gate.hold([](const RecordedRequest&) {
        return FakeReply::json({{"ok", true}, {"id", 9}, {"messages", {msg(1, "a"), msg(2, "b")}}});
    }));
    open();
    UiDriver::clickIn(*win, "Ann  (3)");
    vt.advance(4);  // a poll while the first load is still out
    ASSERT_TRUE(waitFor([&] { return gate.arrived() == 2; }));
    gate.release(2);
    ASSERT_TRUE(waitCompleted(4));
    EXPECT_EQ(UiDriver::text(*win, "heading"), "Chat");
    const std::string at = ChatWindow::time(1700000000);
    EXPECT_EQ(messages(), "Ann · " + at + "\na\n\nAnn · " + at + "\nb\n\n");
}

TEST_F(ChatTest, ComposerSendsHtmlOnReturnAndRestoresTextWhenSendingFails) {
    thread(9, nlohmann::json::array());
    server.reply("POST", "/qvpsa/team-chat/9/do", FakeReply::json({{"ok", true}}));
    open();
    UiDriver::clickIn(*win, "Ann  (3)");
    ASSERT_TRUE(waitCompleted(2));

    auto t = composer();
    UiDriver::type(*t, "Hi & ");
    ASSERT_TRUE(UiDriver::clickIn(*win, "B"));  // bold for what is typed next
    UiDriver::type(*t, "bye");
    ASSERT_TRUE(UiDriver::pressKey(*win, "\r"));
    EXPECT_EQ(t->plainText(), "");
    EXPECT_EQ(t->typingAttributes.font, Font::system(13)) << "typing attributes reset";
    ASSERT_TRUE(waitCompleted(4));  // the send and the reload it asks for
    auto sent = server.requestsTo("/qvpsa/team-chat/9/do");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (nlohmann::json{{"action", "say"}, {"message", "<p>Hi &amp; <b>bye</b></p>"}}));
    EXPECT_THAT(afters(9), ElementsAre(0, 0));

    // Italic and underline over a selection; Option-Return still makes a line.
    UiDriver::type(*t, "one two");
    UiDriver::select(*t, "two");
    UiDriver::clickIn(*win, "I");
    UiDriver::clickIn(*win, "U");
    t->setSelection({t->text().size(), 0});
    UiDriver::pressKey(*win, "\r", false, true);
    EXPECT_EQ(t->plainText(), "one two\n");
    EXPECT_EQ(ChatWindow::html(t->text()), "<p>one <i><u>two</u></i><br></p>");

    server.reply("POST", "/qvpsa/team-chat/9/do", FakeReply::json({{"ok", false}}, 500));
    StyledText kept = t->text();
    UiDriver::pressKey(*win, "\r");
    EXPECT_EQ(t->plainText(), "");
    ASSERT_TRUE(waitCompleted(5));
    EXPECT_EQ(t->text(), kept);

    t->setPlainText(" \n ");
    UiDriver::pressKey(*win, "\r");
    vt.runUntilIdle();
    EXPECT_EQ(server.requestsTo("/qvpsa/team-chat/9/do").size(), 2u) << "blank text is not sent";
}

TEST_F(ChatTest, NewChatWithAColleague) {
    server.reply("POST", "/qvpsa/team-chat/start", FakeReply::json({{"ok", true}, {"id", 12}}));
    thread(12, nlohmann::json::array({msg(1, "new")}), "Bo Chan");
    open();
    ASSERT_TRUE(UiDriver::clickIn(*win, "New chat"));
    ASSERT_EQ(ui->popUps().size(), 1u);
    ASSERT_TRUE(ui->pickInPopUp({"Bo Chan"}));
    ASSERT_TRUE(waitCompleted(4));
    EXPECT_EQ(server.requestsTo("/qvpsa/team-chat/start")[0].json(), (nlohmann::json{{"uids", {42}}}));
    EXPECT_EQ(c->openChat(), 12);
    EXPECT_EQ(UiDriver::text(*win, "heading"), "Bo Chan");

    colleagues = nlohmann::json::array();
    vt.advance(4);
    ASSERT_TRUE(waitCompleted(6));
    UiDriver::clickIn(*win, "New chat");
    EXPECT_EQ(ui->popUps().size(), 1u) << "no colleagues, no menu";
}

TEST_F(ChatTest, AttachmentsUploadOrExplainTheFailure) {
    thread(9, nlohmann::json::array());
    TempDir dir;
    std::string file = dir.path() + "/report.pdf";
    std::ofstream(file) << "%PDF-1.4";
    open();
    UiDriver::clickIn(*win, "📎 Attach");
    EXPECT_EQ(ui->pendingOpenPanels(), 0u) << "no chat open yet";
    UiDriver::clickIn(*win, "Ann  (3)");
    ASSERT_TRUE(waitCompleted(2));

    server.reply("POST", "/qvpsa/team-chat/9/upload", FakeReply::json({{"ok", true}}));
    UiDriver::clickIn(*win, "📎 Attach");
    ASSERT_EQ(ui->openPanels().size(), 1u);
    EXPECT_EQ(ui->openPanels()[0].prompt, "Send");
    EXPECT_EQ(ui->openPanels()[0].message, "Choose a document or picture to send to your colleagues.");
    ASSERT_TRUE(ui->answerOpenPanel(file));
    ASSERT_TRUE(waitCompleted(4));
    auto up = server.requestsTo("/qvpsa/team-chat/9/upload");
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].files.size(), 1u);
    EXPECT_EQ(up[0].files[0].fileName, "report.pdf");
    EXPECT_THAT(afters(9), ElementsAre(0, 0));

    server.reply("POST", "/qvpsa/team-chat/9/upload", FakeReply::json({{"ok", false}, {"error", "Too large"}}));
    ui->answerNextAlert(platform::alertFirstButton);
    UiDriver::clickIn(*win, "📎 Attach");
    ui->answerOpenPanel(file);
    ASSERT_TRUE(waitCompleted(5));
    ui->answerNextAlert(platform::alertFirstButton);
    UiDriver::clickIn(*win, "📎 Attach");
    ui->answerOpenPanel(dir.path() + "/missing.pdf");
    vt.runUntilIdle();
    ASSERT_EQ(ui->alerts().size(), 2u);
    EXPECT_EQ(ui->alerts()[0].message, "The file was not sent");
    EXPECT_EQ(ui->alerts()[0].informative, "Too large");
    EXPECT_EQ(ui->alerts()[1].informative, "That file could not be read.");
    UiDriver::clickIn(*win, "📎 Attach");
    ui->answerOpenPanel(std::nullopt);
    vt.runUntilIdle();
    EXPECT_EQ(server.requestsTo("/qvpsa/team-chat/9/upload").size(), 2u);
}

} // namespace
} // namespace convtest
