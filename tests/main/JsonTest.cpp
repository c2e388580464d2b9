#include "main/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One value under the key "k" (JSON text; nullptr: the key is missing) and what each scalar reader gives.
struct ScalarCase {
    const char* json;
    std::string str;
    int64_t asInt;
    double num;
    bool asBool;
    std::string idStr;
};

JsonDict holding(const char* json) {
    JsonDict d = JsonDict::object();
    if (json) d["k"] = JsonDict::parse(json);
    return d;
}

class JsonScalar : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(JsonScalar, ReadsEveryScalarAsTheCaseSays) {
    const ScalarCase& c = GetParam();
    JsonDict d = holding(c.json);
    EXPECT_EQ(Json::str(d, "k"), c.str);
    EXPECT_EQ(Json::asInt(d, "k"), c.asInt);
    EXPECT_DOUBLE_EQ(Json::num(d, "k"), c.num);
    EXPECT_EQ(Json::asBool(d, "k"), c.asBool);
    EXPECT_EQ(Json::idStr(d, "k"), c.idStr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonScalar,
    ::testing::Values(
        // missing, null and containers read as empty
        ScalarCase{nullptr, "", 0, 0.0, false, ""}, ScalarCase{"null", "", 0, 0.0, false, ""},
        ScalarCase{"[1]", "", 0, 0.0, false, ""}, ScalarCase{R"({"a":1})", "", 0, 0.0, false, ""},
        // numbers are not strings; strings parse strictly
        ScalarCase{R"("15")", "15", 15, 15.0, false, "15"}, ScalarCase{"15", "", 15, 15.0, false, "15"},
        ScalarCase{"15.75", "", 15, 15.75, false, "15"}, ScalarCase{"5.0", "", 5, 5.0, false, "5"},
        ScalarCase{R"(" 15")", " 15", 0, 0.0, false, " 15"}, ScalarCase{R"("15 ")", "15 ", 0, 0.0, false, "15 "},
        ScalarCase{R"("-0")", "-0", 0, 0.0, false, "-0"}, ScalarCase{R"("+")", "+", 0, 0.0, false, "+"},
        ScalarCase{R"("-")", "-", 0, 0.0, false, "-"}, ScalarCase{R"("")", "", 0, 0.0, false, ""},
        ScalarCase{R"("007")", "007", 7, 7.0, false, "007"}, ScalarCase{R"("-12")", "-12", -12, -12.0, false, "-12"},
        ScalarCase{R"("2.5")", "2.5", 0, 0.0, false, "2.5"}, ScalarCase{R"("1e3")", "1e3", 0, 0.0, false, "1e3"},
        ScalarCase{R"("0x1")", "0x1", 0, 0.0, false, "0x1"}, ScalarCase{R"("+-1")", "+-1", 0, 0.0, false, "+-1"},
        // Booleans: numbers read them as 1 and 0; strings never read as Booleans
        ScalarCase{"true", "", 1, 1.0, true, "1"}, ScalarCase{"false", "", 0, 0.0, false, "0"},
        ScalarCase{R"("true")", "true", 0, 0.0, false, "true"}, ScalarCase{R"("yes")", "yes", 0, 0.0, false, "yes"},
        ScalarCase{R"("1")", "1", 1, 1.0, true, "1"}, ScalarCase{R"("+1")", "+1", 1, 1.0, true, "+1"},
        ScalarCase{R"("01")", "01", 1, 1.0, true, "01"}, ScalarCase{R"("0")", "0", 0, 0.0, false, "0"},
        ScalarCase{"1", "", 1, 1.0, true, "1"}, ScalarCase{"0", "", 0, 0.0, false, "0"},
        ScalarCase{"2", "", 2, 2.0, false, "2"}, ScalarCase{"-1", "", -1, -1.0, false, "-1"},
        ScalarCase{"1.5", "", 1, 1.5, true, "1"}, ScalarCase{"0.5", "", 0, 0.5, false, "0"},
        // reals truncate toward zero
        ScalarCase{"-7.9", "", -7, -7.9, false, "-7"}, ScalarCase{"42.9", "", 42, 42.9, false, "42"},
        ScalarCase{"-0.5", "", 0, -0.5, false, "0"},
        // the 64-bit edges: strings outside give 0, numbers outside clamp
        ScalarCase{R"("9223372036854775807")", "9223372036854775807", kMax, double(kMax), false,
                   "9223372036854775807"},
        ScalarCase{R"("9223372036854775808")", "9223372036854775808", 0, 0.0, false, "9223372036854775808"},
        ScalarCase{R"("-9223372036854775808")", "-9223372036854775808", kMin, double(kMin), false,
                   "-9223372036854775808"},
        ScalarCase{R"("-9223372036854775809")", "-9223372036854775809", 0, 0.0, false, "-9223372036854775809"},
        ScalarCase{R"("99999999999999999999999")", "99999999999999999999999", 0, 0.0, false,
                   "99999999999999999999999"},
        ScalarCase{"9223372036854775807", "", kMax, double(kMax), false, "9223372036854775807"},
        ScalarCase{"-9223372036854775808", "", kMin, double(kMin), false, "-9223372036854775808"},
        ScalarCase{"18446744073709551615", "", kMax, 18446744073709551615.0, false, "18446744073709551615"},
        ScalarCase{"1e300", "", kMax, 1e300, false, "9223372036854775807"},
        ScalarCase{"-1e300", "", kMin, -1e300, false, "-9223372036854775808"},
        ScalarCase{"9.3e18", "", kMax, 9.3e18, false, "9223372036854775807"}));

TEST(JsonNumbers, NonFiniteRealsReadAsZero) {
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonDict d = {{"k", v}};
        int64_t expected = std::isnan(v) ? 0 : (v > 0 ? kMax : kMin);
        EXPECT_EQ(Json::asInt(d, "k"), expected) << v;
        EXPECT_EQ(Json::idStr(d, "k"), std::to_string(expected)) << v;
        EXPECT_EQ(Json::asBool(d, "k"), false) << v;
    }
}

TEST(JsonKeys, MatchExactlyAndSurviveANonObject) {
    JsonDict d = {{"Name", "a"}};
    EXPECT_EQ(Json::str(d, "Name"), "a");
    EXPECT_EQ(Json::str(d, "name"), "");
    for (const JsonDict& notObject : {JsonDict(), JsonDict::array({1, 2}), JsonDict("text"), JsonDict(3)}) {
        EXPECT_EQ(Json::str(notObject, "k"), "");
        EXPECT_EQ(Json::asInt(notObject, "k"), 0);
        EXPECT_FALSE(Json::obj(notObject, "k"));
        EXPECT_TRUE(Json::arr(notObject, "k").empty());
        EXPECT_EQ(Json::idStr(notObject, "k"), "");
    }
}

TEST(JsonContainers, TakeOnlyTheWantedTypes) {
    JsonDict d = JsonDict::parse(R"({
        "o": {"a": 1}, "null": null, "s": "x",
        "objs": [{"a": 1}, {}], "mixedObjs": [{"a": 1}, 2], "empty": [],
        "strs": ["a", ""], "mixedStrs": ["a", 2], "nested": [["a"]]
    })");
    ASSERT_TRUE(Json::obj(d, "o"));
    EXPECT_EQ(*Json::obj(d, "o"), JsonDict({{"a", 1}}));
    EXPECT_FALSE(Json::obj(d, "null"));
    EXPECT_FALSE(Json::obj(d, "s"));
    EXPECT_FALSE(Json::obj(d, "objs"));
    EXPECT_EQ(Json::str(d, "null"), "");

    EXPECT_EQ(Json::arr(d, "objs").size(), 2u);
    EXPECT_TRUE(Json::arr(d, "mixedObjs").empty());
    EXPECT_TRUE(Json::arr(d, "strs").empty());
    EXPECT_TRUE(Json::arr(d, "o").empty());
    EXPECT_TRUE(Json::arr(d, "empty").empty());

    EXPECT_EQ(Json::strArr(d, "strs"), (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(Json::strArr(d, "mixedStrs").empty());
    EXPECT_TRUE(Json::strArr(d, "nested").empty());
    EXPECT_TRUE(Json::strArr(d, "empty").empty());
    EXPECT_TRUE(Json::strArr(d, "s").empty());
}

TEST(JsonParse, OnlyObjectsAtTheTopLevel) {
    struct Case {
        std::string text;
        bool object;
    } cases[] = {{"{}", true},         {R"({"a":[1,{"b":null}]})", true},
                 {"[]", false},        {"[{}]", false},
                 {"5", false},         {R"("s")", false},
                 {"null", false},      {"", false},
                 {"not json", false},  {"{} trailing", false},
                 {"{\"a\":", false},   {"{\"a\":\"\xff\"}", false}};
    for (const auto& c : cases) EXPECT_EQ(Json::parseObject(c.text).has_value(), c.object) << c.text;
}

TEST(JsonDump, IsCompactAndReplacesInvalidUtf8) {
    EXPECT_EQ(Json::dump(JsonDict{{"a", 1}, {"b", {true, nullptr}}}), R"({"a":1,"b":[true,null]})");
    std::string out;
    EXPECT_NO_THROW(out = Json::dump(JsonDict{{"k", std::string("bad\xff\xfe")}}));
    EXPECT_EQ(out, "{\"k\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    EXPECT_TRUE(Json::parseObject(out));
}

} // namespace
