// The popup memory: loading what is stored, and the trimming of its growing lists.
#include "platform/Defaults.h"
#include "support/PlatformSandbox.h"
#include "tray/Seen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using nlohmann::json;
using ::testing::ElementsAre;

namespace {

class SeenTest : public ::testing::Test {
protected:
    PlatformSandbox sb;
    json stored() { return sb.defaults().get("qv_seen").value_or(json()); }
};

TEST_F(SeenTest, LoadsEachFieldOnlyWhenItHasTheStoredType) {
    sb.defaults().set("qv_seen", json{{"reply", {{"12", 3}}},
                                       {"teamMessage", "nine"},
                                       {"chatMessage", 4},
                                       {"calls", {1, 2}},
                                       {"chats", {1, "x"}},
                                       {"reminders", {5}},
                                       {"lunchAlertDay", "2026-12-16"},
                                       {"acked", {"team", "reply-12"}}});
    Seen s;
    EXPECT_EQ(s.teamMessage, 0);
    EXPECT_EQ(s.chatMessage, 4);
    EXPECT_EQ(s.reply, (std::map<std::string, int64_t>{{"12", 3}}));
    EXPECT_THAT(s.calls, ElementsAre(1, 2));
    EXPECT_TRUE(s.chats.empty());
    EXPECT_THAT(s.reminders, ElementsAre(5));
    EXPECT_EQ(s.lunchAlertDay, "2026-12-16");
    EXPECT_THAT(s.acked, ElementsAre("reply-12", "team"));
    EXPECT_FALSE(s.knownTickets);  // missing is nothing, not an empty list

    s.save();
    EXPECT_FALSE(stored().contains("knownTickets"));
    s.knownTickets = std::vector<int64_t>{};
    s.save();
    EXPECT_EQ(stored()["knownTickets"], json::array());
    Seen again;
    ASSERT_TRUE(again.knownTickets);
    EXPECT_TRUE(again.knownTickets->empty());
    EXPECT_EQ(again.chatMessage, 4);
}

TEST_F(SeenTest, ANonDictionaryLeavesEverythingEmpty) {
    sb.defaults().set("qv_seen", json::array({1, 2}));
    Seen s;
    EXPECT_TRUE(s.reply.empty());
    EXPECT_TRUE(s.acked.empty());
}

TEST_F(SeenTest, ReplyIsTrimmedAbove300ToThe200LargestCounts) {
    struct Case {
        int entries;
        size_t kept;
    };
    for (const auto& c : {Case{300, 300}, Case{301, 200}}) {
        Seen s;
        s.reply.clear();
        for (int i = 0; i < c.entries; ++i) s.reply[std::to_string(i)] = i;
        s.save();
        EXPECT_EQ(s.reply.size(), c.kept);
        EXPECT_EQ(stored()["reply"].size(), c.kept);
        if (c.kept == 200) {
            EXPECT_TRUE(s.reply.count("300"));
            EXPECT_TRUE(s.reply.count("101"));
            EXPECT_FALSE(s.reply.count("100"));
        }
    }
}

TEST_F(SeenTest, AckedIsTrimmedAbove500To300) {
    struct Case {
        int members;
        size_t kept;
    };
    for (const auto& c : {Case{500, 500}, Case{501, 300}}) {
        Seen s;
        s.acked.clear();
        for (int i = 0; i < c.members; ++i) s.acked.insert("reply-" + std::to_string(i));
        s.save();
        EXPECT_EQ(s.acked.size(), c.kept);
        EXPECT_EQ(stored()["acked"].size(), c.kept);
    }
}

} // namespace
