// The assistant's Markdown: blocks and inline marks, run by run.
#include "conversations/Markdown.h"
#include "platform/Utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

using platform::StyledText;
using platform::SystemColor;
using platform::TextRun;

namespace {

// One run as "text|13B I M ~link ->target u s bg p26/40".
std::string describe(const TextRun& r) {
    std::ostringstream o;
    o << r.text << "|";
    const auto& a = r.attrs;
    if (a.font) {
        o << a.font->size;
        if (a.font->isBold()) o << "B";
        if (a.font->italic) o << "I";
        if (a.font->mono) o << "M";
    }
    if (a.color && a.color->system != SystemColor::Text) {
        switch (a.color->system) {
        case SystemColor::Link: o << " ~link"; break;
        case SystemColor::TertiaryLabel: o << " ~tertiary"; break;
        case SystemColor::SecondaryLabel: o << " ~secondary"; break;
        default: o << " ~other"; break;
        }
    }
    if (!a.link.empty()) o << " ->" << a.link;
    if (a.underline) o << " u";
    if (a.strike) o << " s";
    if (a.background) o << " bg";
    if (a.paragraph) o << " p" << a.paragraph->firstLineHeadIndent << "/" << a.paragraph->headIndent;
    return o.str();
}

std::vector<std::string> runs(const std::string& md) {
    std::vector<std::string> out;
    StyledText t = Markdown::render(md);
    for (const auto& r : t.runs()) out.push_back(describe(r));
    return out;
}

const std::string rule16 = "――――――――――――――――\n";

TEST(MarkdownTest, GoldenRuns) {
    struct Case {
        std::string md;
        std::vector<std::string> runs;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a\nb", {"a b|13"}},
        {"a\r\nb", {"a b|13"}},
        {"a\n\nb", {"a\n\nb|13"}},
        {"\n\n\na\n\n\n\nb", {"a\n\nb|13"}},
        {"text\n# Head", {"text\n|13", "Head|14B", "\n|13"}},
        {"#tag", {"#tag|13"}},
        {"## Title ##", {"Title|14B", "\n|13"}},
        {"####### seven", {"####### seven|13"}},
        {"***", {rule16 + "|10 ~tertiary"}},
        {"* * *", {"•  * *\n|13 p10/24"}},
        {"3) x", {"3.  x\n|13 p10/30"}},
        {"-", {"-|13"}},
        {"- ", {"•  \n|13 p10/24"}},
        {"  - a", {"•  a\n|13 p26/40"}},
        {"\t+ a", {"•  a\n|13 p42/56"}},
        {"        • a", {"•  a\n|13 p58/72"}},
        {"1. **b**", {"1.  |13 p10/30", "b|13B p10/30", "\n|13 p10/30"}},
        {"```\n# x\n\n  - y\n```\n\nz", {"# x\n\n  - y\n|12M bg p8/8", "\nz|13"}},
        {"para\n```sh\nls", {"para\n|13", "ls\n|12M bg p8/8"}},
        {"**bold", {"**bold|13"}},
        {"**a `c` b**", {"a |13B", "c|12M bg", " b|13B"}},
        {"~~a *b* c~~", {"a *b* c|13 s"}},
        {"*a*b*", {"a|13I", "b*|13"}},
        {"[x](ftp://a)", {"[x](ftp://a)|13"}},
        {"[x y](https://a.com/p?q=1)", {"x y|13 ~link ->https://a.com/p?q=1 u"}},
        {"[x](https://a^b)", {"x|13 ~link u"}},
        {"See https://a.com.", {"See |13", "https://a.com|13 ~link ->https://a.com u", ".|13"}},
        {"(https://a.com/x)", {"(|13", "https://a.com/x|13 ~link ->https://a.com/x u", ")|13"}},
        {"http://a http://ab", {"http://a |13", "http://ab|13 ~link ->http://ab u"}},
        {"> quoted *it*", {"quoted it|13I ~secondary p14/14", "\n|13 p14/14"}},
        {"`` x", {"`` x|13"}},
        {"a\n---\nb", {"a\n|13", rule16 + "|10 ~tertiary", "b|13"}},
    };
    for (const auto& c : cases) EXPECT_EQ(runs(c.md), c.runs) << c.md;
}

TEST(MarkdownTest, SizeAndColourFollowTheArguments) {
    auto colour = platform::UiColor::named(SystemColor::Red);
    StyledText t = Markdown::render("# h\n`c`", 20, colour);
    ASSERT_EQ(t.runs().size(), 3u);
    EXPECT_EQ(t.runs()[0].attrs.font->size, 21);
    EXPECT_EQ(t.runs()[0].attrs.color, colour);
    EXPECT_EQ(t.runs()[2].attrs.font->size, 19);
    EXPECT_TRUE(t.runs()[2].attrs.font->mono);
    EXPECT_EQ(t.runs()[2].attrs.background, Markdown::codeBackground());
}

// Letters are never lost: the shown text holds every letter of the input, in order, except
// on fence lines (whose info string is not shown).
TEST(MarkdownTest, RandomInputKeepsEveryLetterAndStaysValidUtf8) {
    const std::vector<std::string> alphabet = {"*", "**", "`", "~~", "[", "]", "(", ")", "#", "# ", ">", "-", "- ",
                                               "1.", " ", "\t", "\n", "\r\n", "http://", "https://x.y", ".", "a",
                                               "b", "é", "😀", "\xC2\xA0", "_", "•"};
    std::mt19937 rng(1234);
    auto letters = [](const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == 'a' || c == 'b' || c == 'x' || c == 'y') out += char(c);
            if (s.compare(i, 2, "é") == 0 || s.compare(i, 4, "😀") == 0) out += s[i];
        }
        return out;
    };
    for (int n = 0; n < 3000; ++n) {
        std::string md;
        int len = std::uniform_int_distribution<int>(0, 40)(rng);
        for (int i = 0; i < len; ++i) md += alphabet[rng() % alphabet.size()];
        std::string shown;
        ASSERT_NO_THROW(shown = Markdown::render(md).plain()) << md;
        ASSERT_TRUE(platform::isValidUtf8(shown)) << md;
        std::string kept;
        std::istringstream lines(md);
        for (std::string line; std::getline(lines, line);) {
            auto t = line.find_first_not_of(" \t");
            if (t != std::string::npos && line.compare(t, 3, "```") == 0) continue;
            kept += letters(line);
        }
        EXPECT_EQ(letters(shown), kept) << md;
    }
}

TEST(MarkdownTest, IllFormedBytesAndNulsSurvive) {
    StyledText t = Markdown::render(std::string("a\xE2\x82 *b\0c*", 9));
    EXPECT_EQ(t.plain(), std::string("a\xEF\xBF\xBD b\0c", 8));
}

// Long lines of unclosed marks render whole (a scan that restarts at each mark would take
// minutes here).
TEST(MarkdownTest, LongLinesOfUnclosedMarks) {
    for (std::string unit : {"[", "[a", "[a](", "**a", "`a", "~~a", "*a", "http://.", "https://a<"}) {
        std::string line;
        while (line.size() < 300000) line += unit;
        std::string shown = Markdown::render(line).plain();
        EXPECT_EQ(std::count(shown.begin(), shown.end(), 'a'), std::count(line.begin(), line.end(), 'a')) << unit;
        if (unit[0] == '[' || unit[0] == 'h') {
            EXPECT_EQ(shown, line) << unit;
        }
    }
}

} // namespace
