// The windows as the tray reaches them: built once, presented again, released at sign-out.
#include "app/Composition.h"
#include "conversations/Conversations.h"
#include "conversations/ConversationsTestEnv.h"
#include "rmm/Rmm.h"

using ::testing::ElementsAre;

namespace convtest {
namespace {

TEST_F(ConversationsTest, OneWindowEachPresentedAgainAndReleasedAtSignOut) {
    EXPECT_NE(std::dynamic_pointer_cast<Conversations>(app::shippedFeatures(Rmm::make()).conversations), nullptr);
    Conversations c;
    EXPECT_TRUE(c.hasAssistant());
    EXPECT_TRUE(c.hasChat());
    int overflows = 0;
    auto overflow = [&] {
        ++overflows;
        platform::Menu m;
        m.add(platform::MenuItem::make("Quit", [](const nlohmann::json&) {}));
        return m;
    };
    c.openAssistant("K", "QV AI", "Jane", {}, overflow);
    auto assistant = c.assistant();
    UiDriver::closeWindow(*assistant->window());
    c.openAssistant("K2", "Other", "Bob", {}, overflow);
    EXPECT_EQ(c.assistant(), assistant);
    EXPECT_THAT(ui->openWindowTitles(), ElementsAre("Ask QV AI · Quorvell"));
    ASSERT_TRUE(UiDriver::clickIn(*assistant->window(), "burger"));
    EXPECT_EQ(overflows, 1);
    ASSERT_EQ(ui->popUps().size(), 1u);
    EXPECT_EQ(ui->popUps()[0].items[0].title, "Quit");

    EXPECT_FALSE(c.chatWindowVisible());
    c.openChat("K");
    EXPECT_TRUE(c.chatWindowVisible());
    auto chat = c.chat();
    c.openChat("K");
    EXPECT_EQ(c.chat(), chat);
    ASSERT_TRUE(waitCompleted(2));

    std::weak_ptr<AssistantWindow> weakAssistant = assistant;
    std::weak_ptr<ChatWindow> weakChat = chat;
    assistant.reset();
    chat.reset();
    c.closeAll();
    EXPECT_TRUE(ui->openWindows().empty());
    EXPECT_TRUE(weakAssistant.expired());
    EXPECT_TRUE(weakChat.expired());
    EXPECT_FALSE(c.chatWindowVisible());
    vt.advance(8);  // the released chat window polls no more
    EXPECT_EQ(vt.dispatch().pending(), 0u);
    EXPECT_EQ(count("/qvpsa/team-chat/state"), 2u) << "the second open asked once more";
}

} // namespace
} // namespace convtest
