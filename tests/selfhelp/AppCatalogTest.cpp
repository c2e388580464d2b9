// The software catalogue: shortening, which ids reach the tools, installing through scripted
// brew and mas, and the window against the fake provider server.
#include "main/Config.h"
#include "platform/Paths.h"
#include "selfhelp/MacAppCatalog.h"
#include "selfhelp/SelfHelpTestEnv.h"
#include "support/FakeProviderServer.h"

#include <fstream>
#include <sys/stat.h>

using AppInstaller::Outcome;
using qvtest::FakeReply;
using qvtest::UiDriver;
using ::testing::ElementsAre;

namespace shtest {
namespace {

TEST(CatalogText, Short) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "The install did not complete."},
        {" \n\t ", "The install did not complete."},
        {"  Error: no such cask\n", "Error: no such cask"},
        {std::string(180, 'a'), std::string(180, 'a')},
        {std::string(181, 'a'), std::string(180, 'a') + "…"},
        {"\n" + std::string(179, 'b') + "é\n", std::string(179, 'b') + "é"},  // characters, not bytes
        {std::string(180, 'c') + "😀", std::string(180, 'c') + "…"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(AppInstaller::shortText(in), out) << in;
}

TEST(CatalogText, OnlyTokensAndStoreNumbersReachTheTools) {
    for (const char* good : {"firefox", "google-chrome", "visual-studio-code", "font-fira-code", "adoptopenjdk@11",
                             "libreoffice-language-pack", "homebrew/cask-versions/firefox@beta", "mas:409183694",
                             "1password", "c++tool", "A.B_c"})
        EXPECT_TRUE(AppInstaller::validId(good)) << good;
    for (const char* bad : {"", "-v", "--force", "mas:", "mas:12a", "mas:-1", "mas:1 2", "fire fox", "a;rm", "/abs",
                            "a//b", "a/b/c/d", "trail/", ".hidden", "a\nb", "-"})
        EXPECT_FALSE(AppInstaller::validId(bad)) << bad;
}

class CatalogTest : public SelfHelpTest {
protected:
    qvtest::FakeProviderServer server;
    std::optional<std::string> key = std::string("TRAY-1");
    const std::map<std::string, std::string> env{
        {"NONINTERACTIVE", "1"}, {"HOMEBREW_NO_AUTO_UPDATE", "1"}, {"HOMEBREW_NO_ENV_HINTS", "1"}};

    void SetUp() override {
        SelfHelpTest::SetUp();
        Config::setServer(server.baseUrl());
        server.reply("POST", "/qvpsa/tray/app-install", FakeReply::json({{"ok", true}}));
    }
    void tool(const std::string& macPath) {
        const std::string p = platform::path(macPath);
        platform::makeDirs(p.substr(0, p.rfind('/')));
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
    void catalogue(const nlohmann::json& apps, int status = 200) {
        server.reply("GET", "/qvpsa/tray/apps", FakeReply::json({{"ok", true}, {"apps", apps}}, status));
    }
    std::shared_ptr<InstallSoftwareWindow> window() {
        auto w = InstallSoftwareWindow::create([this] { return key; });
        w->show();
        return w;
    }
    // Runs the window's work until the server has answered.
    void settle() {
        for (int i = 0; i < 20; ++i) drain();
    }
};

TEST_F(CatalogTest, InstallRoutes) {
    struct Case {
        std::string name;
        CatalogApp app;
        bool brew, mas;
        std::vector<std::pair<std::vector<std::string>, qvtest::Result>> answers;
        Outcome outcome;
    };
    const CatalogApp zoom{"zoom", "Zoom", "Zoom", "Meetings", "zoom"};
    const CatalogApp keynote{"keynote", "Keynote", "Apple", "Office", "mas:409183694"};
    const std::string brew = "/opt/homebrew/bin/brew", mas = "/usr/local/bin/mas";
    const Case cases[] = {
        {"no Homebrew", zoom, false, true, {},
         {"failed", "Homebrew isn’t installed on this Mac, so self-install isn’t available yet. Ask us to install Zoom."}},
        {"already there", zoom, true, false, {{{brew, "list", "--cask", "zoom"}, ok("zoom\n")}},
         {"nothing", "Zoom is already installed."}},
        {"installed", zoom, true, false,
         {{{brew, "list", "--cask", "zoom"}, failed(1, "Error: Cask 'zoom' is not installed.")},
          {{brew, "install", "--cask", "zoom"}, ok("==> Installing Cask zoom\n")}},
         {"fixed", "Zoom installed."}},
        {"needs sudo", zoom, true, false,
         {{{brew, "list", "--cask", "zoom"}, failed(1)}, {{brew, "install", "--cask", "zoom"}, failed(1, "", fixture("brew/install-sudo.txt"))}},
         {"failed",
          "Zoom couldn’t be installed automatically — it needs administrator rights. Log a ticket and we’ll install it for "
          "you."}},
        {"PERMISSION in any case", zoom, true, false,
         {{{brew, "list", "--cask", "zoom"}, failed(1)}, {{brew, "install", "--cask", "zoom"}, failed(1, "Error: PERMISSION denied")}},
         {"failed",
          "Zoom couldn’t be installed automatically — it needs administrator rights. Log a ticket and we’ll install it for "
          "you."}},
        {"other error", zoom, true, false,
         {{{brew, "list", "--cask", "zoom"}, failed(1)},
          {{brew, "install", "--cask", "zoom"}, failed(1, "Error: Download failed: " + std::string(200, 'x'))}},
         {"failed", "Error: Download failed: " + std::string(156, 'x') + "…"}},
        {"timed out", zoom, true, false,
         {{{brew, "list", "--cask", "zoom"}, failed(1)}, {{brew, "install", "--cask", "zoom"}, timedOut()}},
         {"failed", "The install did not complete."}},
        {"no mas", keynote, true, false, {},
         {"failed", "This app installs from the Mac App Store, which needs the ‘mas’ helper. Ask us to set it up."}},
        {"App Store", keynote, false, true, {{{mas, "install", "409183694"}, ok()}}, {"fixed", "Keynote installed."}},
        {"App Store failed", keynote, false, true, {{{mas, "install", "409183694"}, failed(1, "", "Not signed in\n")}},
         {"failed", "Not signed in"}},
        {"bad id", {"x", "Evil", "", "", "--force"}, true, true, {},
         {"failed", "Evil can't be installed automatically. Log a ticket and we’ll install it for you."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedRunner r;
        for (const char* p : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew", "/opt/homebrew/bin/mas", "/usr/local/bin/mas"})
            ::unlink(platform::path(p).c_str());
        if (c.brew) tool(brew);
        if (c.mas) tool(mas);
        for (const auto& [argv, result] : c.answers) r->on(argv, result);
        EXPECT_EQ(AppInstaller::install(c.app), c.outcome);
        const auto calls = r->calls();
        ASSERT_EQ(calls.size(), c.answers.size());
        for (const auto& call : calls) {
            EXPECT_FALSE(call.stdinText);
            if (call.path == brew) {
                EXPECT_EQ(call.environment, env);
                EXPECT_EQ(call.timeout, call.args[0] == "list" ? 60 : 1800);
            } else {
                EXPECT_FALSE(call.environment);
                EXPECT_EQ(call.timeout, 1800);
            }
        }
    }
}

TEST_F(CatalogTest, LoadGroupsByCategoryAsTheListRuns) {
    catalogue({{{"key", "ff"}, {"name", "Firefox"}, {"publisher", "Mozilla"}, {"category", "Browsers"}, {"id", "firefox"}},
               {{"key", "gc"}, {"name", "Chrome"}, {"publisher", "Google"}, {"category", "Browsers"}, {"id", "google-chrome"}},
               {{"key", ""}, {"name", "No key"}, {"category", "Browsers"}, {"id", "x"}},
               {{"key", "noid"}, {"name", "No id"}, {"category", "Chat"}},
               {{"key", "sl"}, {"name", "Slack"}, {"publisher", "Slack"}, {"category", "Chat"}, {"id", "slack"}},
               {{"key", "op"}, {"name", "Opera"}, {"publisher", 7}, {"category", "Browsers"}, {"id", "opera"}},
               {{"key", "nc"}, {"name", "Plain"}, {"id", "plain"}}});
    auto w = window();
    EXPECT_EQ(w->status(), "Loading the software catalogue…");
    EXPECT_EQ(w->stack()->spacing, 8);
    settle();
    EXPECT_EQ(w->status(), "5 apps you can install.");
    EXPECT_THAT(rows(*w->stack()),
                ElementsAre(ElementsAre("Browsers"), ElementsAre("Firefox", "Mozilla", "Install"),
                            ElementsAre("Chrome", "Google", "Install"), ElementsAre("Chat"),
                            ElementsAre("Slack", "Slack", "Install"), ElementsAre("Browsers"),
                            ElementsAre("Opera", "", "Install"), ElementsAre(""), ElementsAre("Plain", "", "Install")));
    const auto rq = server.requestsTo("/qvpsa/tray/apps");
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].method, "GET");
    EXPECT_EQ(rq[0].query, "os=mac");
    EXPECT_EQ(rq[0].header("authorization"), "Bearer TRAY-1");
    EXPECT_EQ(UiDriver::find(*w->window(), "subtitle")->displayText(),
              "Approved apps you can install yourself — no password needed where possible.");
}

TEST_F(CatalogTest, LoadFailuresAndTheKeyOfTheMoment) {
    key.reset();
    catalogue(nlohmann::json::array(), 401);
    auto w = window();
    settle();
    EXPECT_EQ(w->status(), "Couldn’t load the catalogue — check you’re signed in.");
    EXPECT_FALSE(server.requestsTo("/qvpsa/tray/apps")[0].hasHeader("authorization"));
    EXPECT_TRUE(buttonOf(*w, "Refresh")->enabled);

    key = "TRAY-2";  // signed in since the window was made
    catalogue(nlohmann::json::array());
    w->reload();
    settle();
    EXPECT_EQ(w->status(), "No apps available to install right now.");
    EXPECT_EQ(server.requestsTo("/qvpsa/tray/apps")[1].header("authorization"), "Bearer TRAY-2");
    server.reply("GET", "/qvpsa/tray/apps", FakeReply::json({{"ok", true}, {"apps", {{{"key", "a"}, {"id", "b"}}, 3}}}));
    w->reload();
    settle();
    EXPECT_EQ(w->status(), "No apps available to install right now.");
}

TEST_F(CatalogTest, InstallingUpdatesTheButtonAndReportsEveryOutcome) {
    tool("/opt/homebrew/bin/brew");
    catalogue({{{"key", "ff"}, {"name", "Firefox"}, {"publisher", "Mozilla"}, {"category", "Browsers"}, {"id", "firefox"}},
               {{"key", "zm"}, {"name", "Zoom"}, {"publisher", "Zoom"}, {"category", "Meetings"}, {"id", "zoom"}}});
    runner->on({"/opt/homebrew/bin/brew", "list", "--cask", "firefox"}, failed(1));
    runner->on({"/opt/homebrew/bin/brew", "install", "--cask", "firefox"}, ok());
    runner->on({"/opt/homebrew/bin/brew", "list", "--cask", "zoom"}, failed(1)).once();
    runner->on({"/opt/homebrew/bin/brew", "install", "--cask", "zoom"}, failed(1, "Error: checksum mismatch"));
    auto w = window();
    settle();
    auto ff = UiDriver::find<platform::Button>(*w->window(), "ff");
    auto zm = UiDriver::find<platform::Button>(*w->window(), "zm");
    ASSERT_TRUE(ff && zm);
    ASSERT_TRUE(UiDriver::clickView(*ff));
    EXPECT_EQ(ff->title, "Installing…");
    EXPECT_FALSE(ff->enabled);
    EXPECT_TRUE(w->installing("ff"));
    w->installAction(*ff);  // the same entry again: nothing
    ASSERT_TRUE(UiDriver::clickView(*zm));
    settle();
    EXPECT_EQ(runner->callsTo("/opt/homebrew/bin/brew").size(), 4u);
    EXPECT_EQ(ff->title, "Installed ✓");
    EXPECT_FALSE(ff->enabled);
    EXPECT_EQ(zm->title, "Install");
    EXPECT_TRUE(zm->enabled);
    EXPECT_EQ(w->status(), "Error: checksum mismatch");
    auto reportsSent = server.requestsTo("/qvpsa/tray/app-install");
    ASSERT_EQ(reportsSent.size(), 2u);
    EXPECT_EQ(reportsSent[0].json(), (nlohmann::json{{"key", "ff"}, {"outcome", "fixed"}, {"result", "Firefox installed."}}));
    EXPECT_EQ(reportsSent[1].json(),
              (nlohmann::json{{"key", "zm"}, {"outcome", "failed"}, {"result", "Error: checksum mismatch"}}));
    EXPECT_EQ(reportsSent[1].header("authorization"), "Bearer TRAY-1");

    // Signed out: the report still goes, without a key.
    key.reset();
    runner->on({"/opt/homebrew/bin/brew", "list", "--cask", "zoom"}, ok());
    w->installAction(*zm);
    settle();
    EXPECT_EQ(zm->title, "Already in ✓");
    reportsSent = server.requestsTo("/qvpsa/tray/app-install");
    ASSERT_EQ(reportsSent.size(), 3u);
    EXPECT_FALSE(reportsSent[2].hasHeader("authorization"));
}

TEST_F(CatalogTest, ARefreshDuringAnInstallLeavesTheRebuiltCardAlone) {
    tool("/opt/homebrew/bin/brew");
    catalogue({{{"key", "ff"}, {"name", "Firefox"}, {"category", "Browsers"}, {"id", "firefox"}}});
    runner->on({"/opt/homebrew/bin/brew", "list", "--cask", "firefox"}, failed(1));
    runner->on({"/opt/homebrew/bin/brew", "install", "--cask", "firefox"}, ok());
    auto w = window();
    settle();
    auto pressed = UiDriver::find<platform::Button>(*w->window(), "ff");
    w->installAction(*pressed);
    w->reload();  // while the install runs
    settle();
    auto rebuilt = UiDriver::find<platform::Button>(*w->window(), "ff");
    ASSERT_NE(rebuilt, pressed);
    EXPECT_EQ(pressed->title, "Installed ✓");
    EXPECT_EQ(rebuilt->title, "Install");
    w->installAction(*rebuilt);  // no longer installing: goes ahead
    EXPECT_TRUE(w->installing("ff"));
}

} // namespace
} // namespace shtest
