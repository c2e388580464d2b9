// The software inventory from a recorded system profile and Homebrew's listings.
#include "InventoryTestEnv.h"
#include "inventory/MacSoftware.h"

using namespace invtest;

namespace {

class SoftwareTest : public CollectorTest {
protected:
    const std::string profile = "/usr/sbin/system_profiler SPApplicationsDataType -json 2>/dev/null";
};

TEST_F(SoftwareTest, CleanSignerTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"Developer ID Application: Example Software Ltd (9ABCDE1234)", "Example Software Ltd"},
        {"Apple Development: Jane Doe (ABCDE12345)", "Jane Doe"},
        {"Software Signing", "Apple"},
        {"Apple Mac OS Application Signing", "Mac App Store"},
        {"Apple Root CA", "Apple"},
        {"Example (no team", "Example (no team"},
        {std::string(130, 'a'), std::string(120, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MacSoftware::cleanSigner(in), out) << in;
}

TEST_F(SoftwareTest, InventoryAndHomebrew) {
    runner->onSh(profile, ok(fixture("system_profiler/applications.json")));
    write("/opt/homebrew/bin/brew");
    runner->onSh("'/opt/homebrew/bin/brew' list --versions 2>/dev/null", ok(fixture("brew/list-versions.txt")));
    runner->onSh("'/opt/homebrew/bin/brew' outdated --verbose 2>/dev/null", ok(fixture("brew/outdated-verbose.txt")));
    const auto r = MacSoftware::scan();
    EXPECT_EQ(r.dump(),
              "{\"items\":["
              "{\"name\":\"Slack\",\"version\":\"4.38.125\",\"publisher\":\"Slack Technologies, Inc.\",\"installed\":\"2024-05-14\"},"
              "{\"name\":\"Magnet\",\"version\":\"2.14.0\",\"publisher\":\"Mac App Store\",\"installed\":\"2024-02-02\"},"
              "{\"name\":\"Visual Studio Code\",\"version\":\"1.89.1\",\"publisher\":\"Microsoft Corporation\",\"installed\":\"\"},"
              "{\"name\":\"visual studio code\",\"version\":\"1.90.0\",\"publisher\":\"\",\"installed\":\"\"},"
              "{\"name\":\"git\",\"version\":\"2.45.1\",\"publisher\":\"Homebrew\",\"installed\":\"\"},"
              "{\"name\":\"python@3.12\",\"version\":\"3.12.3\",\"publisher\":\"Homebrew\",\"installed\":\"\"},"
              "{\"name\":\"wget\",\"version\":\"\",\"publisher\":\"Homebrew\",\"installed\":\"\"}],"
              "\"upgrades\":[{\"name\":\"python@3.12\",\"id\":\"brew:python@3.12\",\"version\":\"3.12.2, 3.12.3\","
              "\"available\":\"3.12.4\"}]}");
}

TEST_F(SoftwareTest, FourThousandApplicationsAtMost) {
    nlohmann::json apps = nlohmann::json::array();
    for (int i = 0; i < 4010; ++i) apps.push_back({{"_name", "App " + std::to_string(i)}, {"version", "1"}});
    runner->onSh(profile, ok(nlohmann::json{{"SPApplicationsDataType", apps}}.dump()));
    write("/usr/local/bin/brew");
    runner->onSh("'/usr/local/bin/brew' list --versions 2>/dev/null", ok("jq 1.7.1\n"));
    runner->onSh("'/usr/local/bin/brew' outdated --verbose 2>/dev/null", ok("jq (1.7.1)\n"));
    const auto r = MacSoftware::scan();
    EXPECT_EQ(r["items"].size(), 4001u);
    EXPECT_EQ(r["items"][3999]["name"], "App 3999");
    EXPECT_EQ(r["items"][4000]["name"], "jq");
    EXPECT_EQ(r["upgrades"].dump(), "[]");  // no "<" part
}

TEST_F(SoftwareTest, NothingReadableGivesEmptyLists) {
    runner->onSh(profile, qvtest::timedOut("{\"SPApplicationsDataType\":["));
    EXPECT_EQ(MacSoftware::scan().dump(), "{\"items\":[],\"upgrades\":[]}");
    EXPECT_EQ(runner->calls()[0].timeout, 300);
}

} // namespace
