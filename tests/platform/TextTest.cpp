// The one white-space trim and the test for text that shows nothing.
#include "platform/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimTakesUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" \t\r\n\v\fCODE \n", "CODE"},
        {"\xC2\xA0" "CODE\xC2\x85", "CODE"},                    // no-break space, next line
        {"\xE2\x80\xA8\xE2\x80\xA9KEY\xE3\x80\x80", "KEY"},     // line and paragraph separators, ideographic space
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F" "a b", "a b"},
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                     // inside: kept
        {"\xE2\x80\x8B" "CODE\xEF\xBB\xBF", "\xE2\x80\x8B" "CODE\xEF\xBB\xBF"},  // zero-width: not white space
        {"\xC2\xA0", ""},
        {"\xFF CODE \xFE", "\xFF CODE \xFE"},                   // stray bytes are not spaces
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::trimWhitespace(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Text, BlankTextShowsNothing) {
    struct Case {
        std::string text;
        bool blank;
    };
    const Case cases[] = {
        {"", true},
        {" \t\r\n", true},
        {"\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", true},
        {"\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D", true},  // zero-width space, non-joiner, joiner
        {"\xEF\xBB\xBF\xE2\x81\xA0\xC2\xAD", true},      // byte-order mark, word joiner, soft hyphen
        {"\xE2\x80\x8E\xE2\x80\x8F", true},              // direction marks
        {"\xE2\x80\x8B" "0", false},
        {".", false},
        {"\xFF", false},                                 // not UTF-8
        {" \xE2\x80", false},                            // a cut sequence
    };
    for (const auto& c : cases) EXPECT_EQ(platform::isBlankText(c.text), c.blank) << ::testing::PrintToString(c.text);
}

} // namespace
