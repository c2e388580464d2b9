#include "main/Config.h"
#include "main/Kind.h"
#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

namespace {

class ConfigTest : public ::testing::Test {
protected:
    PlatformSandbox sb;
    std::string defaultServer{Kind::defaultServer};
};

TEST_F(ConfigTest, ServerTrimsSpacesAndTabsFallsBackAndDropsOneSlash) {
    struct Case {
        std::optional<nlohmann::json> stored;
        std::string expected;  // "" means the edition's default
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {" \t  ", ""},
        {42, ""},
        {" \thttps://a.example/ \t", "https://a.example"},
        {"https://a.example//", "https://a.example/"},
        {"https://a.example/base", "https://a.example/base"},
        {"https://a.example\n", "https://a.example\n"},  // line breaks are kept
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) {
        if (c.stored)
            sb.defaults().set(Config::serverKey, *c.stored);
        else
            sb.defaults().remove(Config::serverKey);
        EXPECT_EQ(Config::server(), c.expected.empty() ? defaultServer : c.expected)
            << (c.stored ? c.stored->dump() : "absent");
    }
}

TEST_F(ConfigTest, DefaultServerIsAnHttpsBaseWithoutTrailingSlash) {
    EXPECT_EQ(Config::server(), defaultServer);
    EXPECT_EQ(defaultServer.rfind("https://", 0), 0u);
    EXPECT_NE(defaultServer.back(), '/');
}

TEST_F(ConfigTest, SetServerPrefixesHttpsUnlessTheValueStartsWithHttp) {
    struct Case {
        std::string given, stored;
    } cases[] = {
        {"  a.example \t", "https://a.example"},
        {"HTTP://A.example", "HTTP://A.example"},
        {"Https://a.example/", "Https://a.example/"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        // Starts with the letters "http": stored unchanged, later read as an invalid address.
        {"httpbin.example", "httpbin.example"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        Config::setServer(c.given);
        auto stored = sb.defaults().get(Config::serverKey);
        ASSERT_TRUE(stored) << c.given;
        EXPECT_EQ(*stored, c.stored) << c.given;
    }
    EXPECT_EQ(Config::server(), defaultServer);  // the empty value falls back
}

TEST_F(ConfigTest, ManagedDeployKeyIsTrimmedAndEmptyReadsAsNone) {
    EXPECT_FALSE(Config::managedDeployKey());
    sb.defaults().setManaged(Config::deployKeyKey, " \tKEY-123\r\n ");
    EXPECT_EQ(Config::managedDeployKey(), "KEY-123");
    sb.defaults().setManaged(Config::deployKeyKey, " \n\t\r\n ");
    EXPECT_FALSE(Config::managedDeployKey());
    // White space the Unicode way: no-break, line and paragraph separators, ideographic space.
    sb.defaults().setManaged(Config::deployKeyKey, "\xC2\xA0KEY-123\xE2\x80\xA8\xE2\x80\xA9");
    EXPECT_EQ(Config::managedDeployKey(), "KEY-123");
    sb.defaults().setManaged(Config::deployKeyKey, "\xE3\x80\x80\xC2\x85\xE2\x80\x83");
    EXPECT_FALSE(Config::managedDeployKey());
    sb.defaults().setManaged(Config::deployKeyKey, 12345);
    EXPECT_FALSE(Config::managedDeployKey());
    sb.defaults().removeManaged(Config::deployKeyKey);
    sb.defaults().set(Config::deployKeyKey, "USER-KEY");
    EXPECT_EQ(Config::managedDeployKey(), "USER-KEY");
}

TEST_F(ConfigTest, OptionsDefaultToTrueAndKeepWhatIsSet) {
    for (const char* key : {Config::popupCallsKey, Config::popupRemindersKey, Config::ticketAlertsKey,
                            "qv_assistant_voice"}) {
        EXPECT_TRUE(Config::option(key)) << key;
        Config::setOption(key, false);
        EXPECT_FALSE(Config::option(key)) << key;
        EXPECT_EQ(sb.defaults().get(key), nlohmann::json(false));
        Config::setOption(key, true);
        EXPECT_TRUE(Config::option(key)) << key;
    }
    EXPECT_TRUE(Config::openCalls());
    Config::setOpenCalls(false);
    EXPECT_FALSE(Config::openCalls());
    EXPECT_EQ(sb.defaults().get(Config::openCallsKey), nlohmann::json(false));
}

TEST_F(ConfigTest, StoredValuesOfOtherTypesReadLikeUserDefaults) {
    struct Case {
        nlohmann::json stored;
        bool expected;
    } cases[] = {
        {true, true},   {false, false},  {1, true},       {0, false},      {2, true},
        {0.0, false},   {0.5, true},     {"YES", true},   {"yes", true},   {"True", true},
        {"1", true},    {" 2", true},    {"-1", true},    {"0", false},    {"00", false},
        {"no", false},  {"", false},     {"abc", false},  {"1abc", true},  {nlohmann::json::array(), false},
        {nlohmann::json::object(), false},
    };
    for (const auto& c : cases) {
        sb.defaults().set(Config::popupCallsKey, c.stored);
        EXPECT_EQ(Config::option(Config::popupCallsKey), c.expected) << c.stored.dump();
    }
}

} // namespace
