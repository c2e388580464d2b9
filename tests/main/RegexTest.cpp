#include "main/Regex.h"

#include <gtest/gtest.h>

#include <chrono>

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

TEST(RegexLineBreaks, DotNeverMatchesALineBreakAndDollarStandsBeforeAFinalOne) {
    const std::string breaks[] = {"\n", "\r", "\r\n", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    for (const auto& br : breaks) {
        SCOPED_TRACE(::testing::PrintToString(br));
        EXPECT_EQ(Regex::first("(.*)", "value" + br + "next"), "value");
        EXPECT_EQ(Regex::first("a.b", "a" + br + "b", 0), std::nullopt);
        EXPECT_EQ(Regex::first(R"((\d+)$)", "42" + br), "42");          // before a final break
        EXPECT_EQ(Regex::first(R"((\d+)$)", "42" + br + "x"), std::nullopt);
        EXPECT_EQ(Regex::all(R"((?m)^(\w+)$)", "one" + br + "two" + br), (Strings{"one", "two"}));
    }
    // Tool output with CRLF line ends gives values without the CR.
    EXPECT_EQ(Regex::all(R"(Name: (.*))", "Name: a\r\nName: b\r\n"), (Strings{"a", "b"}));
    EXPECT_EQ(Regex::first("(.+)", "\xC2\xA0x\xE2\x80\x8B"), "\xC2\xA0x\xE2\x80\x8B");  // spaces are not breaks
}

TEST(RegexSafety, LongRepeatedGroupsMatchOverToolOutput) {
    // A few hundred KB of output, one turn of the group per character.
    for (size_t pairs : {size_t(4000), size_t(200'000)}) {
        SCOPED_TRACE(pairs);
        std::string text;
        for (size_t i = 0; i < pairs; ++i) text += "ab";
        EXPECT_EQ(Regex::first("((?:a|b)*)", text), text);
        EXPECT_EQ(Regex::first("(?:a|b)*", text), text);
        EXPECT_EQ(Regex::groups("^((?:(a)|b)+)$", text), (Strings{text, text, "a"}));
    }
    std::string lines;
    for (int i = 0; i < 10'000; ++i) lines += "disk" + std::to_string(i) + ": 512 GB\r\n";
    EXPECT_EQ(Regex::first(R"(^((?:disk\d+: \d+ GB\r?\n)+)$)", lines), lines);
}

// Shortens the time budget of every search for one scope.
struct ShortBudget {
    explicit ShortBudget(double seconds) { Regex::setSearchBudgetForTests(seconds); }
    ~ShortBudget() { Regex::setSearchBudgetForTests(0); }
};

TEST(RegexSafety, BacktrackingAtEveryStartingPointEndsWithinTheBudget) {
    // Each attempt stays under the match limit, but half a million of them would take minutes.
    ShortBudget budget(0.2);
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += "line " + std::to_string(i) + " value=" + std::to_string(i * 7) + " ok\n";
    text += "!";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Regex::first(R"((\w+\s?)*$)", text), std::nullopt);
    EXPECT_EQ(Regex::all(R"((\w+\s?)*$)", text), Strings{});
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30);
    // The budget is per call: plain patterns over the same text still find their match.
    EXPECT_EQ(Regex::first(R"(line 19999 value=(\d+))", text), "139993");
    EXPECT_EQ(Regex::all(R"(^line (\d+))", text), Strings{"0"});
}

TEST(RegexSafety, OptionsAndQuotesKeepTheirMeaning) {
    EXPECT_EQ(Regex::first("(*CRLF)a.b", "a\nb", 0), "a\nb");             // a leading option still applies
    EXPECT_EQ(Regex::first("(*FAIL)|(b)", "ab"), "b");                     // a verb is part of the pattern
    EXPECT_EQ(Regex::first("x|(y)", "y"), "y");                            // alternatives at the top level
    EXPECT_EQ(Regex::first(R"(\Q(a)|)", "x(a)|y", 0), "(a)|");              // a quote running to the end
    EXPECT_EQ(Regex::first("(?x) (\\d+) # the number", "n 42"), "42");     // a trailing comment
    EXPECT_EQ(Regex::first(R"(^(a(?1)?b)$)", "aaabbb"), "aaabbb");          // recursion of a group
    EXPECT_EQ(Regex::first(R"(a(?R)?b)", "xaabbx", 0), "aabb");             // and of the whole pattern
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
