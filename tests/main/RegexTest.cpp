#include "main/Regex.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

struct FirstCase {
    const char* pattern;
    const char* text;
    int group;
    std::optional<std::string> want;
};

TEST(RegexFirst, GroupSelection) {
    const FirstCase cases[] = {
        {R"((\d+)\.(\d+))", "12.5", 2, "5"},
        {R"((\d+)\.(\d+))", "12.5", 1, "12"},
        {R"((\d+)\.(\d+))", "12.5", 7, "12.5"},  // past the last group: whole match
        {R"((\d+)\.(\d+))", "12.5", 0, "12.5"},
        {R"(\d+)", "ab 42 cd", 1, "42"},          // no groups, default group: whole match
        {"a(b)?", "a", 1, std::nullopt},          // group took no part
        {"a(b)?", "ab", 1, "b"},
        {"x", "abc", 1, std::nullopt},            // no match
        {"(", "(", 1, std::nullopt},              // does not compile
        {"^b", "a\nb", 0, std::nullopt},          // ^ only at the start of the text
        {"a.b", "a\nb", 0, std::nullopt},         // . does not match a line break
        {"abc", "ABC", 0, std::nullopt},          // case-sensitive
        {R"(Model: (\w+))", "Model: Café", 1, "Café"},  // \w knows letters beyond ASCII
        {R"(\bQV\b)", "éQV", 0, std::nullopt},          // so does \b
        {"é+", "ééé!", 0, "ééé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " over " + c.text);
        EXPECT_EQ(Regex::first(c.pattern, c.text, c.group), c.want);
    }
    EXPECT_EQ(Regex::first(R"(\d+)", "x 7 y"), "7");  // default group
}

TEST(RegexAll, EveryMatchInOrder) {
    EXPECT_EQ(Regex::all(R"((\d))", "a1b2"), (Strings{"1", "2"}));
    EXPECT_EQ(Regex::all("(", "a1b2"), Strings{});
    EXPECT_EQ(Regex::all(R"(\d)", "abc"), Strings{});
    EXPECT_EQ(Regex::all(R"((\w)=(\d)?)", "a=1 b= c=3", 2), (Strings{"1", "3"}));  // unset groups skipped
    EXPECT_EQ(Regex::all(R"((\w)=(\d)?)", "a=1 b= c=3", 9), (Strings{"a=1", "b=", "c=3"}));
    // Empty matches advance by whole characters and never loop.
    EXPECT_EQ(Regex::all("x*", "éxé", 0), (Strings{"", "x", "", ""}));
}

TEST(RegexGroups, EveryGroupOfTheFirstMatch) {
    EXPECT_EQ(Regex::groups("a(b)?", "a"), (Strings{"a", ""}));
    EXPECT_EQ(Regex::groups(R"((\d+)\.(\d+))", "v 1.25 and 3.4"), (Strings{"1.25", "1", "25"}));
    EXPECT_EQ(Regex::groups("a(b)?(c)?", "ab"), (Strings{"ab", "b", ""}));
    EXPECT_EQ(Regex::groups("z", "abc"), std::nullopt);
    EXPECT_EQ(Regex::groups("[", "["), std::nullopt);
}

TEST(RegexSafety, HostileInputEndsQuickly) {
    // Catastrophic backtracking is cut off by the match limit and reads as no match.
    std::string text(40, 'a');
    text += "!";
    EXPECT_EQ(Regex::first("(a+)+$", text), std::nullopt);
    // Long tool output does not exhaust the stack.
    std::string big(2'000'000, 'x');
    big += "id=42";
    EXPECT_EQ(Regex::first(R"(id=(\d+))", big), "42");
    // Bytes that are not UTF-8 do not hide the rest of the text.
    EXPECT_EQ(Regex::first(R"(serial (\w+))", std::string("\xff\xfe serial C02X1") ), "C02X1");
}

} // namespace
