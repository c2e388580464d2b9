// Text helpers: the one white-space trim, text that shows nothing, and text placed in property
// lists (always well-formed XML 1.0, read back unchanged when XML can carry it at all).
#include "platform/Plist.h"
#include "platform/Text.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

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


// The string that libplist reads back from <string>escaped</string>; nothing when it does not parse.
std::optional<std::string> readBack(const std::string& escaped) {
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><string>" + escaped +
                            "</string></plist>";
    plist_t root = nullptr;
    plist_from_xml(doc.data(), static_cast<uint32_t>(doc.size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::string> out = platform::plistString(root);
    plist_free(root);
    return out;
}

TEST(XmlEscape, WellFormedWhateverComesAndUnchangedWhenItCan) {
    struct Case {
        const char* name;
        std::string in, escaped;
        bool carried;
    } cases[] = {
        {"markup", "a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;", true},
        {"line breaks and tab", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d", true},
        {"text beyond ASCII", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", true},
        {"other control characters", std::string("a\x01" "b\x1f" "c\0d", 7), "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd" "d",
         false},
        {"DEL is allowed", "a\x7f", "a\x7f", true},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd", false},
        {"ill-formed UTF-8", "a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd", false},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::xmlEscape(c.in), c.escaped) << c.name;
        EXPECT_EQ(platform::xmlCanCarry(c.in), c.carried) << c.name;
        const auto back = readBack(platform::xmlEscape(c.in));
        ASSERT_TRUE(back.has_value()) << c.name;
        if (c.carried) {
            EXPECT_EQ(*back, c.in) << c.name;
        }
    }
}

TEST(XmlEscape, ControlCharacters) {
    EXPECT_FALSE(platform::hasControlCharacters("/Applications/Q & A.app"));
    EXPECT_TRUE(platform::hasControlCharacters("a\nb"));
    EXPECT_TRUE(platform::hasControlCharacters("a\x7f"));
    EXPECT_TRUE(platform::hasControlCharacters(std::string("a\0", 2)));
}

} // namespace
