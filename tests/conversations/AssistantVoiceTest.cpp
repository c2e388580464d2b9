// Answers read aloud: what is spoken, how it is split, and the order of playback with a fake
// player whose playback the test ends.
#include "conversations/AssistantWindow.h"
#include "conversations/ConversationsTestEnv.h"

#include <algorithm>
#include <map>

using platform::Button;
using platform::TextView;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace convtest {
namespace {

TEST(AssistantVoiceTextTest, Speakable) {
    struct Case {
        std::string markdown, speakable;
    };
    const Case cases[] = {
        {"See [the guide](https://x.y/a) **now**", "See the guide now"},
        {"# Title\n\n> quote `code` snake_case\n\n- item", "Title quote code snakecase - item"},
        {"[a](b", "[a](b"},
        {"[x]() and [y](z)", "x and y"},
        {"  \n\t ", ""},
        {"a\u00A0\u2003b\r\nc", "a b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(AssistantWindow::voiceSpeakable(c.markdown), c.speakable) << c.markdown;
    std::string longText;
    while (longText.size() < 2000) longText += "word ";
    EXPECT_EQ(AssistantWindow::voiceSpeakable(longText).size(), 1200u);
}

TEST(AssistantVoiceTextTest, LeadAndRest) {
    struct Case {
        std::string text, lead, rest;
    };
    std::string a120 = std::string(120, 'a'), b179 = std::string(179, 'b');
    std::string a30 = std::string(30, 'a'), b269 = std::string(269, 'b');
    const Case cases[] = {
        {"All good.", "All good.", ""},
        // A mark among the first 15 characters does not end the lead.
        {"Hi. This is the second sentence. And a third.", "Hi. This is the second sentence.", "And a third."},
        // Nor does a mark followed by a digit.
        {"The price went up to 3.5 pounds. Then more!", "The price went up to 3.5 pounds.", "Then more!"},
        {"Is it the printer again? Yes it is.", "Is it the printer again?", "Yes it is."},
        {"abcdefghijklmno.", "abcdefghijklmno.", ""},
        {a120 + " " + b179, a120, b179},
        {a30 + " " + b269, a30 + " " + std::string(119, 'b'), std::string(150, 'b')},
        {std::string(200, 'c'), std::string(150, 'c'), std::string(50, 'c')},
    };
    for (const auto& c : cases) {
        auto [lead, rest] = AssistantWindow::leadAndRest(c.text);
        EXPECT_EQ(lead, c.lead) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

constexpr const char* voice = "/qvpsa/tray/assist/voice";
const std::string lead = "Restart the print spooler now please.";
const std::string rest = "Then try printing the page again.";

class AssistantVoiceTest : public ConversationsTest {
protected:
    std::shared_ptr<AssistantWindow> w;
    std::shared_ptr<platform::UiWindow> win;
    std::map<std::string, Gate*> gates;   // voice pieces held back
    std::map<std::string, int> failing;   // voice pieces answered with this status
    std::map<std::string, std::string> audioFor;

    void SetUp() override {
        ConversationsTest::SetUp();
        server.handle("POST", voice, [this](const RecordedRequest& rq) {
            std::string text = rq.json()["text"];
            if (gates.count(text)) gates[text]->hold([](const RecordedRequest&) { return FakeReply(); })(rq);
            if (failing.count(text)) return FakeReply::raw("no", "text/plain", failing[text]);
            std::string bytes = audioFor.count(text) ? audioFor[text] : "AUDIO:" + text;
            return FakeReply::raw(bytes, "audio/mpeg");
        });
    }
    void open() {
        w = AssistantWindow::create("KEY-1", "QV AI", "Jane", {});
        w->present();
        win = w->window();
    }
    void ask(const std::string& q, const std::string& reply) {
        server.reply("POST", assist, FakeReply::json({{"ok", true}, {"reply", reply}}));
        UiDriver::type(*UiDriver::find<TextView>(*win, "write"), q);
        UiDriver::pressKey(*win, "\r");
        ASSERT_TRUE(vt.runUntil([&] { return !w->busy(); }));
    }
    std::vector<std::string> voiceTexts() {
        std::vector<std::string> out;
        for (auto& r : server.requestsTo(voice)) out.push_back(r.json()["text"]);
        return out;
    }
};

TEST_F(AssistantVoiceTest, OnUntilStoredAndShortAnswersMakeOneRequest) {
    open();
    EXPECT_TRUE(w->voiceOn());
    EXPECT_EQ(UiDriver::text(*win, "voice"), "🔊");
    ask("q", "All good.");
    ASSERT_TRUE(waitFor([&] { return audio.playing() != nullptr; }));
    EXPECT_THAT(voiceTexts(), ElementsAre("All good."));
    EXPECT_EQ(server.requestsTo(voice)[0].header("authorization"), "Bearer KEY-1");
    EXPECT_TRUE(audio.finish());
    EXPECT_THAT(audio.started(), ElementsAre("AUDIO:All good."));
}

TEST_F(AssistantVoiceTest, RestArrivingWhileTheLeadPlaysFollowsIt) {
    Gate leadGate;
    gates[lead] = &leadGate;
    open();
    ask("q", lead + " " + rest);
    ASSERT_TRUE(waitCompleted(2));  // the answer and the rest's audio
    EXPECT_THAT(audio.started(), IsEmpty());
    leadGate.release();
    ASSERT_TRUE(waitFor([&] { return audio.playing() != nullptr; }));
    EXPECT_THAT(audio.started(), ElementsAre("AUDIO:" + lead));
    EXPECT_TRUE(audio.finish());
    EXPECT_THAT(audio.started(), ElementsAre("AUDIO:" + lead, "AUDIO:" + rest));
    EXPECT_TRUE(audio.finish());
    EXPECT_FALSE(audio.finish()) << "the rest plays once";
    EXPECT_THAT(audio.started().size(), 2u);
}

TEST_F(AssistantVoiceTest, RestArrivingAfterTheLeadEndedPlaysAtOnce) {
    Gate restGate;
    gates[rest] = &restGate;
    open();
    ask("q", lead + " " + rest);
    ASSERT_TRUE(waitFor([&] { return audio.playing() != nullptr; }));
    EXPECT_TRUE(audio.finish());
    EXPECT_THAT(audio.started(), ElementsAre("AUDIO:" + lead));
    restGate.release();
    ASSERT_TRUE(waitFor([&] { return audio.started().size() == 2; }));
    EXPECT_EQ(audio.started()[1], "AUDIO:" + rest);
}

TEST_F(AssistantVoiceTest, AudioOfAnEarlierAnswerIsNeverPlayed) {
    Gate leadGate;
    gates[lead] = &leadGate;
    open();
    ask("q1", lead + " " + rest);
    ASSERT_TRUE(waitCompleted(2));
    ask("q2", "All good.");
    ASSERT_TRUE(waitFor([&] { return audio.playing() != nullptr; }));
    leadGate.release();
    ASSERT_TRUE(waitCompleted(5));
    EXPECT_TRUE(audio.finish());
    EXPECT_THAT(audio.started(), ElementsAre("AUDIO:All good."));
}

TEST_F(AssistantVoiceTest, AFailedOrUnplayableLeadSilencesTheWholeAnswer) {
    for (bool unplayable : {false, true}) {
        audio.players.clear();
        if (unplayable)
            audioFor[lead] = "bad audio";
        else
            failing[lead] = 500;
        open();
        int before = transport->completed;
        ask("q", lead + " " + rest);
        ASSERT_TRUE(waitCompleted(before + 3));
        EXPECT_EQ(audio.playing(), nullptr) << unplayable;
        EXPECT_FALSE(audio.finish());
        audioFor.clear();
        failing.clear();
    }
    EXPECT_THAT(audio.started(), IsEmpty());
}

TEST_F(AssistantVoiceTest, SwitchingOffStopsAtOnceAndIsRemembered) {
    Gate restGate;
    gates[rest] = &restGate;
    open();
    ask("q", lead + " " + rest);
    ASSERT_TRUE(waitFor([&] { return audio.playing() != nullptr; }));
    auto playing = audio.playing();
    ASSERT_TRUE(UiDriver::clickIn(*win, "voice"));
    EXPECT_TRUE(playing->stopped);
    EXPECT_EQ(UiDriver::text(*win, "voice"), "🔇");
    EXPECT_FALSE(Config::option(AssistantWindow::voiceSetting));
    restGate.release();
    ASSERT_TRUE(waitCompleted(3));
    EXPECT_THAT(audio.started(), ElementsAre("AUDIO:" + lead));

    // Switching on again does not read the last answer again; a new window starts off.
    ASSERT_TRUE(UiDriver::clickIn(*win, "voice"));
    vt.runUntilIdle();
    EXPECT_EQ(server.requestsTo(voice).size(), 2u);
    ASSERT_TRUE(UiDriver::clickIn(*win, "voice"));
    auto again = AssistantWindow::create("K", "QV AI", "Jane", {});
    EXPECT_FALSE(again->voiceOn());
}

TEST_F(AssistantVoiceTest, LongAnswersAreSpokenUpTo1200Characters) {
    std::string answer;
    for (int i = 0; answer.size() < 2000; ++i) answer += "Sentence number " + std::to_string(i) + " is here. ";
    open();
    ask("q", answer);
    ASSERT_TRUE(waitFor([&] { return server.requestsTo(voice).size() == 2; }));
    auto texts = voiceTexts();
    std::sort(texts.begin(), texts.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
    EXPECT_EQ(texts[0], "Sentence number 0 is here.");
    EXPECT_LE(texts[0].size() + 1 + texts[1].size(), 1200u);
    EXPECT_GE(texts[0].size() + 1 + texts[1].size(), 1198u);
}

} // namespace
} // namespace convtest
