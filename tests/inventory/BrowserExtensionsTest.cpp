// Browser extensions from profile trees written into a temporary home.
#include "InventoryTestEnv.h"
#include "inventory/MacHealth.h"

using namespace invtest;

namespace {

class ExtensionsTest : public CollectorTest {
protected:
    const std::string base = "~/Library/Application Support/";

    static nlohmann::json chromiumEntry(const std::string& name, int location = 1, std::optional<int> state = 1,
                                        nlohmann::json perms = nlohmann::json::array(), nlohmann::json hosts = nullptr) {
        nlohmann::json manifest{{"name", name}, {"version", "1.2.3"}, {"permissions", perms}};
        if (!hosts.is_null()) manifest["host_permissions"] = hosts;
        nlohmann::json e{{"location", location}, {"manifest", manifest}};
        if (state) e["state"] = *state;
        return e;
    }
    void prefs(const std::string& profile, const std::string& file, const nlohmann::json& settings) {
        write(base + profile + "/" + file, nlohmann::json{{"extensions", {{"settings", settings}}}}.dump());
    }
};

TEST_F(ExtensionsTest, ChromiumProfilesSkipsAndFlags) {
    prefs("Google/Chrome/Default", "Secure Preferences",
          {{"aaaa", chromiumEntry("Password Manager", 1, 1, {"storage", "tabs"}, {"<all_urls>"})},
           {"pdfv", chromiumEntry("PDF Viewer", 5)},
           {"dev1", chromiumEntry("__MSG_appName__", 4, 0)},
           {"notobj", 7}});
    // Read second: the same id counts once and keeps the first record.
    prefs("Google/Chrome/Default", "Preferences", {{"aaaa", chromiumEntry("Other name")}, {"nost", chromiumEntry("No state", 1, std::nullopt)}});
    prefs("Google/Chrome/System Profile", "Preferences", {{"zzzz", chromiumEntry("Never read")}});
    prefs("Microsoft Edge/Profile 1", "Preferences", {{"aaaa", chromiumEntry("Password Manager")}});
    write(base + "Google/Chrome/Profile 2/Preferences", "{half written");
    prefs("com.operasoftware.Opera", "Preferences", {{"op01", chromiumEntry("Opera ext", 10)}, {"op02", chromiumEntry("Opera ad blocker")}});

    const auto r = MacHealth::browserExtensions();
    EXPECT_EQ(r["count"], 5);
    EXPECT_EQ(r["unpacked"], 1);
    EXPECT_EQ(r["names"].dump(), "[\"Password Manager\",\"UNPACKED: dev1\",\"No state\",\"Password Manager\",\"Opera ad blocker\"]");
    EXPECT_EQ(r["items"][0].dump(),
              "{\"id\":\"aaaa\",\"name\":\"Password Manager\",\"version\":\"1.2.3\",\"browser\":\"chrome\",\"unpacked\":false,"
              "\"disabled\":false,\"perms\":\"storage,tabs,<all_urls>\"}");
    EXPECT_EQ(r["items"][1]["disabled"], true);
    EXPECT_EQ(r["items"][1]["unpacked"], true);
    EXPECT_EQ(r["items"][2]["disabled"], false);
    EXPECT_EQ(r["items"][3]["browser"], "edge");
    EXPECT_EQ(r["items"][4]["browser"], "opera");
}

TEST_F(ExtensionsTest, CapsOnNamesItemsAndPermissions) {
    nlohmann::json settings;
    nlohmann::json perms = nlohmann::json::array(), hosts = nlohmann::json::array();
    for (int i = 0; i < 30; ++i) perms.push_back("p" + std::to_string(i));
    for (int i = 0; i < 5; ++i) hosts.push_back("h" + std::to_string(i));
    settings["long"] = chromiumEntry(std::string(100, 'n'), 1, 1, perms, hosts);
    for (int i = 0; i < 149; ++i) settings["e" + std::to_string(1000 + i)] = chromiumEntry("Ext " + std::to_string(i));
    prefs("Vivaldi/Default", "Preferences", settings);
    const auto r = MacHealth::browserExtensions();
    EXPECT_EQ(r["count"], 150);
    EXPECT_EQ(r["names"].size(), 40u);
    EXPECT_EQ(r["items"].size(), 120u);
    // nlohmann keeps object keys sorted: "e1000".."e1148" come before "long".
    nlohmann::json longOne;
    for (const auto& i : r["items"])
        if (i["id"] == "long") longOne = i;
    ASSERT_TRUE(longOne.is_null());  // beyond the 120 records
    settings = {{"long", chromiumEntry(std::string(100, 'n'), 1, 1, perms, hosts)}};
    std::filesystem::remove_all(sandbox.home() + "/Library");
    prefs("Vivaldi/Default", "Preferences", settings);
    const auto one = MacHealth::browserExtensions();
    EXPECT_EQ(one["items"][0]["name"].get<std::string>().size(), 80u);
    EXPECT_EQ(one["names"][0].get<std::string>().size(), 60u);
    EXPECT_EQ(one["items"][0]["perms"], "p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11,p12,p13,p14,p15,p16,p17,p18,p19,p20,p21,p22,p23,p24");
}

TEST_F(ExtensionsTest, FirefoxAddOns) {
    nlohmann::json addons = nlohmann::json::array({
        {{"id", "ublock@example"}, {"type", "extension"}, {"location", "app-profile"}, {"version", "1.57"},
         {"defaultLocale", {{"name", "uBlock"}}}, {"userDisabled", false},
         {"userPermissions", {{"permissions", {"storage"}}, {"origins", {"<all_urls>"}}}}},
        {{"id", "dev@example"}, {"type", "extension"}, {"location", "app-temporary"}, {"version", "0.1"},
         {"defaultLocale", {{"name", "Dev tool"}}}, {"userDisabled", true}},
        {{"id", "plain@example"}, {"type", "extension"}, {"defaultLocale", {{"name", "No location"}}}},
        {{"id", "screenshots@mozilla.org"}, {"type", "extension"}, {"location", "app-system-defaults"}},
        {{"id", "theme@example"}, {"type", "theme"}, {"location", "app-profile"}},
        {{"type", "extension"}, {"location", "app-profile"}},  // no id
    });
    write(base + "Firefox/Profiles/abcd.default-release/extensions.json", nlohmann::json{{"addons", addons}}.dump());
    write(base + "Firefox/Profiles/broken/extensions.json", "{\"addons\":[1,2]}");
    const auto r = MacHealth::browserExtensions();
    EXPECT_EQ(r["count"], 3);
    EXPECT_EQ(r["unpacked"], 1);
    EXPECT_EQ(r["names"].dump(), "[\"uBlock\",\"UNPACKED: Dev tool\",\"No location\"]");
    EXPECT_EQ(r["items"][0]["perms"], "storage,<all_urls>");
    EXPECT_EQ(r["items"][1]["disabled"], true);
    EXPECT_EQ(r["items"][0]["browser"], "firefox");
}

TEST_F(ExtensionsTest, NothingInstalledGivesZeros) {
    EXPECT_EQ(MacHealth::browserExtensions().dump(), "{\"count\":0,\"unpacked\":0,\"names\":[],\"items\":[]}");
}

} // namespace
