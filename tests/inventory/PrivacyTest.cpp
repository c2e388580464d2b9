// Login items and launch agents, and the privacy watcher's baseline, events and batches in
// virtual time against the fake provider server.
#include "InventoryTestEnv.h"
#include "inventory/MacPrivacy.h"
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "inventory/MacStartup.h"
#include "support/FakeProviderServer.h"

using namespace invtest;

namespace {

const std::string kSep = "\x1f", kEnd = "\x1e";

class StartupTest : public CollectorTest {};

TEST_F(StartupTest, LoginItemsPairNamesAndPathsPerItem) {
    runner->on({"/usr/bin/osascript", "-e", StartupItems::loginItemsScript()},
               ok("Dropbox" + kSep + "/Applications/Dropbox.app" + kEnd + "Acme, Inc. Helper" + kSep +
                  "/Applications/Acme Helper.app" + kEnd + " Notes " + kSep + "missing value" + kEnd + kSep + "/orphan" +
                  kEnd + "\n"));
    const auto items = StartupItems::loginItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "Dropbox");
    EXPECT_EQ(items[1].name, "Acme, Inc. Helper");  // a comma no longer shifts the pairing
    EXPECT_EQ(items[1].path, "/Applications/Acme Helper.app");
    EXPECT_EQ(items[2].name, "Notes");
    EXPECT_EQ(items[2].path, "");
    EXPECT_EQ(runner->calls()[0].timeout, 30);

    qvtest::ScopedRunner denied;
    denied->onTool("/usr/bin/osascript", qvtest::failed(1, "execution error: Not authorised to send Apple events (-1743)"));
    EXPECT_TRUE(StartupItems::loginItems().empty());
}

TEST_F(StartupTest, LaunchAgentsSortedWithoutPlist) {
    EXPECT_TRUE(StartupItems::launchAgents().empty());  // no folder
    write("~/Library/LaunchAgents/com.example.zeta.plist");
    write("~/Library/LaunchAgents/com.example.agent.plist");
    write("~/Library/LaunchAgents/readme.txt");
    EXPECT_EQ(StartupItems::launchAgents(), (std::vector<std::string>{"com.example.agent", "com.example.zeta"}));
}

class PrivacyTest : public CollectorTest {
protected:
    qvtest::FakeProviderServer server;
    std::shared_ptr<MacPrivacy> privacy;
    nlohmann::json policy{{"ok", true}, {"enabled", true}, {"watch", {"startup", "hosts", "extension"}}};
    int policyStatus = 200;
    int eventsStatus = 200;
    std::vector<std::string> loginAnswer{"Dropbox" + kSep + "/Applications/Dropbox.app" + kEnd};

    void SetUp() override {
        RemoteLog::resetForTests();
        Config::setServer(server.baseUrl());
        server.handle("GET", "/qvrmm/agent/privacy-policy",
                      [this](const qvtest::RecordedRequest&) { return qvtest::FakeReply::json(policy, policyStatus); });
        server.handle("POST", "/qvrmm/agent/privacy-events",
                      [this](const qvtest::RecordedRequest&) { return qvtest::FakeReply::json({{"ok", true}}, eventsStatus); });
        runner->onTool("/usr/bin/osascript", [this](const platform::Command&) { return ok(loginAnswer.back()); });
        write("/etc/hosts", "127.0.0.1 localhost\n");
        write("/Library/LaunchDaemons/com.example.daemon.plist");
        extension("Google/Chrome/Default", "aaaabbbb", {"1.0.0", "1.2.0"}, "Password Saver");
        privacy = MacPrivacy::make();
    }
    void TearDown() override { RemoteLog::resetForTests(); }

    void extension(const std::string& profile, const std::string& id, std::vector<std::string> versions, const std::string& name) {
        for (const auto& v : versions)
            write("~/Library/Application Support/" + profile + "/Extensions/" + id + "/" + v + "/manifest.json",
                  nlohmann::json{{"name", v == versions.back() ? name : "old " + name}}.dump());
    }
    void poll() {
        privacy->poll("tray-key-9");
        vt.runUntilIdle();
    }
    std::vector<nlohmann::json> posted() {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requestsTo("/qvrmm/agent/privacy-events")) out.push_back(r.json());
        return out;
    }
};

TEST_F(PrivacyTest, FirstScanSeedsThenANewDaemonGivesOneExactEvent) {
    poll();
    EXPECT_TRUE(posted().empty());
    auto b = MacPrivacy::readBaseline();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->seeded);
    EXPECT_EQ(b->startup, (std::vector<std::string>{"daemon:com.example.daemon", "login:Dropbox|/Applications/Dropbox.app"}));
    EXPECT_EQ(b->extensions, (std::vector<std::string>{"aaaabbbb\tPassword Saver"}));
    EXPECT_EQ(b->hostsHash.size(), 64u);
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/privacy-policy")[0].header("authorization"), "Bearer tray-key-9");

    // Within the hour nothing is fetched again.
    vt.advance(3599);
    poll();
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/privacy-policy").size(), 1u);

    write("/Library/LaunchDaemons/com.example.new.plist.plist");
    vt.advance(1);
    poll();
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/privacy-events")[0].body,
              "{\"events\":[{\"kind\":\"startup\",\"at\":1700003600,\"name\":\"com.example.new\",\"path\":\"\",\"publisher\":\"\","
              "\"sha256\":\"\",\"detail\":\"New startup item: daemon:com.example.new\",\"user\":\"alice\"}]}");
}

TEST_F(PrivacyTest, LoginItemHostsAndExtensionEvents) {
    poll();
    loginAnswer.push_back("Dropbox" + kSep + "/Applications/Dropbox.app" + kEnd + "Acme, Helper" + kSep + "/Applications/Acme.app" + kEnd);
    write("/etc/hosts", "127.0.0.1 localhost\n10.0.0.9 intranet\n");
    extension("Microsoft Edge/Profile 1", "ccccdddd", {"3.1"}, "__MSG_extName__");
    vt.advance(3600);
    poll();
    ASSERT_EQ(posted().size(), 1u);
    const auto events = posted()[0]["events"];
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["name"], "Acme, Helper");
    EXPECT_EQ(events[0]["path"], "/Applications/Acme.app");
    EXPECT_EQ(events[0]["detail"], "New startup item: login:Acme, Helper|/Applications/Acme.app");
    EXPECT_EQ(events[1]["kind"], "hosts");
    EXPECT_EQ(events[1]["detail"], "The hosts file was changed");
    EXPECT_EQ(events[2]["detail"], "New browser extension: ccccdddd");

    // Deleting the hosts file reports nothing and keeps the stored hash.
    const std::string before = MacPrivacy::readBaseline()->hostsHash;
    std::filesystem::remove(sandbox.root() + "/etc/hosts");
    vt.advance(3600);
    poll();
    EXPECT_EQ(posted().size(), 1u);
    EXPECT_EQ(MacPrivacy::readBaseline()->hostsHash, before);
}

TEST_F(PrivacyTest, FourHundredOneEventsGoAsThreeBatchesAndAFailedBatchIsSentAgain) {
    poll();
    for (int i = 0; i < 401; ++i) write("/Library/LaunchAgents/com.example.a" + std::to_string(1000 + i) + ".plist");
    eventsStatus = 500;
    vt.advance(3600);
    poll();
    ASSERT_EQ(posted().size(), 1u);  // the first batch failed: nothing more this scan
    EXPECT_EQ(posted()[0]["events"].size(), 200u);

    eventsStatus = 200;
    vt.advance(3600);
    poll();
    const auto all = posted();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1]["events"].size(), 200u);
    EXPECT_EQ(all[2]["events"].size(), 200u);
    EXPECT_EQ(all[3]["events"].size(), 1u);
    EXPECT_EQ(all[1]["events"][0]["name"], "com.example.a1000");

    vt.advance(3600);
    poll();
    EXPECT_EQ(posted().size(), 4u);  // accepted: the baseline moved on
}

TEST_F(PrivacyTest, PolicyCadenceAndGates) {
    policyStatus = 503;
    poll();
    EXPECT_EQ(privacy->view().pollEvery, 86400);
    vt.advance(86399);
    poll();
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/privacy-policy").size(), 1u);
    policyStatus = 404;
    vt.advance(1);
    poll();
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/privacy-policy").size(), 2u);
    EXPECT_FALSE(MacPrivacy::readBaseline());

    // Enabled with nothing to watch changes the fields but scans nothing.
    policyStatus = 200;
    policy = {{"ok", true}, {"enabled", true}, {"watch", nlohmann::json::array()}, {"ignore_publishers", {"Example Corp"}}};
    vt.advance(86400);
    poll();
    EXPECT_EQ(privacy->view().pollEvery, 3600);
    EXPECT_TRUE(privacy->view().enabled);
    EXPECT_EQ(privacy->view().ignorePublishers, (std::set<std::string>{"example corp"}));
    EXPECT_FALSE(MacPrivacy::readBaseline());

    // "ok" false leaves the fields alone.
    policy = {{"ok", false}, {"enabled", false}};
    vt.advance(3600);
    poll();
    EXPECT_TRUE(privacy->view().enabled);
}

TEST_F(PrivacyTest, ABaselineMissingAKeySeedsAgain) {
    write("~/Library/Application Support/ZIZODAred/privacy-baseline.json",
          "{\"startup\":[],\"extensions\":[],\"hostsHash\":\"\"}");
    poll();
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(MacPrivacy::readBaseline()->seeded);
}

} // namespace
