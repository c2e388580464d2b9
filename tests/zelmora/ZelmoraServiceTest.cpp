// The admin-rights service: one pass of the loop, the check-in, the state file, the removal
// of standing administrators and the administrator-prompt events.
#include "ZelmoraTestEnv.h"

#include "main/Kind.h"
#include "remote/MacElevate.h"

#include <gmock/gmock.h>

using qvtest::FakeReply;
using ::testing::ElementsAre;

namespace {

nlohmann::json liveStrip(nlohmann::json keep = nlohmann::json::array()) {
    return {{"ok", true}, {"mode", "live"}, {"enforce", true}, {"poll_seconds", 60},
            {"strip_admins", {{"enabled", true}, {"keep", keep}}}};
}

class ZelmoraService : public ::testing::Test {
protected:
    ZelmoraTestEnv env;
    Zelmora& z = Zelmora::shared();
    Zelmora::LoopState loop;

    void SetUp() override { env.write(Zelmora::tokenFile, "CODE-1\n", 0600); }
    nlohmann::json state() { return nlohmann::json::parse(env.read(Zelmora::stateFile)); }
    void removals(int exitCode = 0) {
        env.runner->on({"/usr/sbin/dseditgroup", "-o", "edit", "-d", "alice", "-t", "user", "admin"},
                       exitCode == 0 ? qvtest::ok() : qvtest::failed(exitCode));
        env.runner->on({"/usr/sbin/dseditgroup", "-o", "edit", "-d", "bob", "-t", "user", "admin"}, qvtest::ok());
        env.runner->on({"/usr/sbin/dseditgroup", "-o", "edit", "-d", "carol", "-t", "user", "admin"},
                       qvtest::failed(64, qvtest::fixture("dseditgroup/record-not-found.txt")));
    }
    std::vector<std::string> removed() {
        std::vector<std::string> names;
        for (auto& c : env.runner->callsTo("/usr/sbin/dseditgroup")) names.push_back(c.args.at(3));
        return names;
    }
};

TEST_F(ZelmoraService, BlankOrMissingCodeIsNotSetUpAndWaitsThirtySeconds) {
    for (std::string content : {std::string("  \n\t\r\n"), std::string("-")}) {
        if (content == "-")
            ::unlink(platform::path(Zelmora::tokenFile).c_str());
        else
            env.write(Zelmora::tokenFile, content, 0600);
        EXPECT_EQ(z.servicePass(loop), 30);
        auto s = state();
        EXPECT_EQ(s["ok"], false);
        EXPECT_EQ(s["error"], "Not set up yet");
    }
    EXPECT_TRUE(env.server.requests().empty());
    EXPECT_TRUE(env.runner->calls().empty());  // no admin listing, no removal
}

TEST_F(ZelmoraService, CodeFileThatIsNotTextOrShowsNothingIsNotSetUp) {
    // Not UTF-8, or only zero-width characters and Unicode white space: no code, nothing sent.
    for (std::string content : {std::string("CODE-1\xff\n"), std::string("\xC0\xAF"),
                                std::string("\xE2\x80\x8B\xEF\xBB\xBF\n"), std::string("\xC2\xA0\xE2\x80\xA9")}) {
        SCOPED_TRACE(::testing::PrintToString(content));
        env.write(Zelmora::tokenFile, content, 0600);
        EXPECT_EQ(z.servicePass(loop), 30);
        EXPECT_EQ(state()["error"], "Not set up yet");
    }
    EXPECT_TRUE(env.server.requests().empty());
    EXPECT_TRUE(env.runner->calls().empty());

    // Unicode white space around a code is trimmed like ASCII white space.
    env.adminGroup("admin-membership.txt");
    env.checkinReplies({{"ok", true}});
    env.write(Zelmora::tokenFile, "\xC2\xA0" "CODE-1\xE2\x80\xA8\n", 0600);
    z.servicePass(loop);
    auto rq = env.server.requestsTo("/zelmora/agent/checkin");
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].json()["token"], "CODE-1");
}

TEST_F(ZelmoraService, CheckinNameIsTheComputerNameElseTheHostName) {
    env.adminGroup("admin-membership.txt");
    env.checkinReplies({{"ok", true}});
    env.sb.system().computer = "Robin’s MacBook Pro";
    z.servicePass(loop);
    env.sb.system().computer = "";
    z.servicePass(loop);
    auto rq = env.server.requestsTo("/zelmora/agent/checkin");
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_EQ(rq[0].json()["name"], "Robin’s MacBook Pro");
    EXPECT_EQ(rq[1].json()["name"], "test-mac");
}

TEST_F(ZelmoraService, CheckinSendsTheTrimmedCodeInTheBodyAndNoBearer) {
    env.adminGroup("admin-membership.txt");
    env.write(Zelmora::deviceFile, "DEV-KEY-1\n");
    env.checkinReplies({{"ok", true}});
    z.servicePass(loop);

    auto rq = env.server.requestsTo("/zelmora/agent/checkin");
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_FALSE(rq[0].hasHeader("authorization"));
    auto body = rq[0].json();
    EXPECT_EQ(body, (nlohmann::json{{"token", "CODE-1"},
                                     {"machine_uid", "DEV-KEY-1"},
                                     {"name", "test-mac"},
                                     {"platform", "mac"},
                                     {"os", "macOS 14.5.0"},
                                     {"agent_version", std::string(Kind::version)},
                                     {"standing_admins", 3}}));  // alice, bob, carol
    EXPECT_EQ(env.read(Zelmora::deviceFile), "DEV-KEY-1\n");     // read, never rewritten
}

TEST_F(ZelmoraService, SleepFollowsPollSecondsClampedToTwentyToSixHundred) {
    env.adminGroup("admin-membership.txt");
    struct Case {
        nlohmann::json poll;
        double sleep;
    };
    for (const Case& c : {Case{nullptr, 60}, Case{0, 60}, Case{-5, 60}, Case{5, 20}, Case{20, 20},
                          Case{"90", 90}, Case{10000, 600}}) {
        nlohmann::json reply = {{"ok", true}};
        if (!c.poll.is_null()) reply["poll_seconds"] = c.poll;
        env.checkinReplies(reply);
        EXPECT_EQ(z.servicePass(loop), c.sleep) << c.poll.dump();
    }
}

TEST_F(ZelmoraService, FailureTextsAndPolicyKeptAfterAFailure) {
    env.adminGroup("admin-membership.txt");
    env.checkinReplies({{"ok", true}, {"mode", "live"}, {"enforce", true}, {"pending", 2}, {"poll_seconds", 120}});
    EXPECT_EQ(z.servicePass(loop), 120);

    struct Case {
        FakeReply reply;
        std::string error;
    };
    std::vector<Case> cases = {
        {FakeReply::json({{"ok", false}}), "The server answered 200"},
        {FakeReply::json({{"ok", false}, {"error", "Unknown setup code"}}), "Unknown setup code"},
        {FakeReply::json({{"error", "Maintenance"}}, 500), "Maintenance"},
        {FakeReply::raw("<html>oops</html>", "text/html", 500), "The server answered 500"},
    };
    for (const auto& c : cases) {
        env.server.reply("POST", "/zelmora/agent/checkin", c.reply);
        EXPECT_EQ(z.servicePass(loop), 120) << c.error;  // the last good interval
        auto f = z.fields();
        EXPECT_FALSE(f.lastOk);
        EXPECT_EQ(f.lastError, c.error);
        EXPECT_EQ(f.mode, "live");
        EXPECT_TRUE(f.enforce);
        EXPECT_EQ(f.pending, 2);
        EXPECT_EQ(state()["error"], c.error);
    }

    env.server.stop();
    z.servicePass(loop);
    EXPECT_EQ(z.fields().lastError, "No answer from Zelmora");
}

TEST_F(ZelmoraService, CodeNeverGoesToAPlainHttpServerOffThisMachine) {
    env.sb.defaults().set("qv_server", "http://zelmora.example");
    env.adminGroup("admin-membership.txt");
    z.servicePass(loop);
    EXPECT_FALSE(z.fields().lastOk);
    EXPECT_EQ(z.fields().lastError, "The Zelmora server address must begin with https://");
    EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(ZelmoraService, StateFileIsCompactJsonReadableByTheUser) {
    env.adminGroup("admin-membership.txt");
    env.checkinReplies({{"ok", true}, {"mode", "live"}, {"enforce", true}, {"pending", "3"},
                        {"strip_admins", {{"enabled", true}, {"keep", {"alice"}}}}});
    env.runner->on({"/usr/bin/true"}, qvtest::ok());
    env.sb.system().euidValue = 501;  // no removal as a normal user
    z.servicePass(loop);

    std::string text = env.read(Zelmora::stateFile);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto s = nlohmann::json::parse(text);
    EXPECT_EQ(s, (nlohmann::json{{"ok", true}, {"error", ""}, {"mode", "live"}, {"enforce", true},
                                 {"pending", 3}, {"strip", true}, {"at", 1700000000}}));
    EXPECT_EQ(env.modeOf(Zelmora::stateFile), 0644u);
    EXPECT_EQ(env.modeOf(Zelmora::tokenFile), 0600u);
}

TEST_F(ZelmoraService, RemovalRunsAtOnceThenOnlyAfterSixHundredSeconds) {
    env.sb.system().euidValue = 0;
    env.adminGroup("admin-membership.txt");
    removals();
    env.checkinReplies(liveStrip({"bob "}));  // a trailing blank still protects bob

    z.servicePass(loop);
    EXPECT_THAT(removed(), ElementsAre("alice", "carol"));  // root, zm_rotor and bob spared
    auto results = env.server.requestsTo("/zelmora/agent/result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].json(), (nlohmann::json{{"token", "CODE-1"},
                                                  {"machine_uid", "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E"},
                                                  {"admins_removed", 1}}));  // carol failed

    env.vt.advance(600);
    z.servicePass(loop);
    EXPECT_EQ(removed().size(), 2u);  // exactly 600 s later: not yet
    env.vt.advance(1);
    z.servicePass(loop);
    EXPECT_EQ(removed().size(), 4u);
}

TEST_F(ZelmoraService, KeepIsCaseSensitiveAndAPassThatRemovesNobodySendsNoResult) {
    env.sb.system().euidValue = 0;
    env.adminGroup("admin-membership.txt");
    env.runner->on({"/usr/sbin/dseditgroup", "-o", "edit", "-d", "alice", "-t", "user", "admin"}, qvtest::failed(1));
    env.runner->on({"/usr/sbin/dseditgroup", "-o", "edit", "-d", "bob", "-t", "user", "admin"}, qvtest::failed(1));
    env.runner->on({"/usr/sbin/dseditgroup", "-o", "edit", "-d", "carol", "-t", "user", "admin"}, qvtest::failed(1));
    env.checkinReplies(liveStrip({"Alice", "BOB"}));
    z.servicePass(loop);
    EXPECT_THAT(removed(), ElementsAre("alice", "bob", "carol"));
    EXPECT_TRUE(env.server.requestsTo("/zelmora/agent/result").empty());

    // The pass that removed nobody still counts: the next comes only 600 s later.
    env.vt.advance(300);
    z.servicePass(loop);
    EXPECT_EQ(removed().size(), 3u);
}

TEST_F(ZelmoraService, NoRemovalUnlessRootEnforcedStripAndLastCheckinGood) {
    env.adminGroup("admin-membership.txt");
    struct Case {
        unsigned euid;
        nlohmann::json reply;
    };
    auto noEnforce = liveStrip();
    noEnforce["enforce"] = false;
    auto noStrip = liveStrip();
    noStrip["strip_admins"] = {{"enabled", false}, {"keep", {}}};
    auto notOk = liveStrip();
    notOk["ok"] = false;
    for (const Case& c : {Case{0, noEnforce}, Case{0, noStrip}, Case{0, notOk}}) {
        env.sb.system().euidValue = c.euid;
        env.checkinReplies(c.reply);
        z.servicePass(loop);
    }
    EXPECT_TRUE(env.runner->callsTo("/usr/sbin/dseditgroup").empty());
    // None of them used up the removal slot: the first qualifying pass removes at once.
    env.sb.system().euidValue = 0;
    removals();
    env.checkinReplies(liveStrip());
    z.servicePass(loop);
    EXPECT_EQ(removed().size(), 3u);
}

TEST_F(ZelmoraService, NotRootRemovesNobodyButKeepsCheckingIn) {
    env.adminGroup("admin-membership.txt");
    env.checkinReplies(liveStrip());
    z.servicePass(loop);
    z.servicePass(loop);
    EXPECT_TRUE(env.runner->callsTo("/usr/sbin/dseditgroup").empty());
    EXPECT_EQ(env.server.requestsTo("/zelmora/agent/checkin").size(), 2u);
    EXPECT_TRUE(env.server.requestsTo("/zelmora/agent/result").empty());
}

TEST_F(ZelmoraService, AdminListingFailureMeansNoMembers) {
    env.sb.system().euidValue = 0;
    env.runner->on({"/usr/bin/dscl", ".", "-read", "/Groups/admin", "GroupMembership"},
                   qvtest::failed(181, qvtest::fixture("dscl/no-such-key.txt")));
    env.checkinReplies(liveStrip());
    z.servicePass(loop);
    EXPECT_EQ(env.server.requestsTo("/zelmora/agent/checkin").at(0).json()["standing_admins"], 0);
    EXPECT_TRUE(env.runner->callsTo("/usr/sbin/dseditgroup").empty());
}

TEST_F(ZelmoraService, AdminMembersReadsWrappedOutputInOrder) {
    env.adminGroup("admin-membership-wrapped.txt");
    EXPECT_THAT(z.adminMembers(), ElementsAre("root", "alice", "bob", "zm_helper"));
    EXPECT_EQ(z.standingAdminCount(), 2);
    auto call = env.runner->callsTo("/usr/bin/dscl").at(0);
    EXPECT_EQ(call.timeout, 20);
}

TEST_F(ZelmoraService, OnePromptEventPerNewPromptInLiveMode) {
    env.adminGroup("admin-membership.txt");
    env.windows->frontmost = "Installer";
    auto live = nlohmann::json{{"ok", true}, {"mode", "live"}};
    auto learn = nlohmann::json{{"ok", true}, {"mode", "learn"}};
    auto capital = nlohmann::json{{"ok", true}, {"mode", "Live"}};
    struct Step {
        nlohmann::json reply;
        bool prompt;
        size_t eventsAfter;
    };
    std::vector<Step> steps = {
        {live, true, 1},      // a new prompt
        {live, true, 1},      // still on screen
        {live, false, 1},     // gone
        {learn, true, 1},     // new, but learning
        {live, true, 1},      // became live while it stayed on screen
        {live, false, 1},
        {capital, true, 1},   // "Live" is not live
        {live, false, 1},
        {live, true, 2},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        env.checkinReplies(steps[i].reply);
        env.showPrompt(steps[i].prompt);
        z.servicePass(loop);
        EXPECT_EQ(env.server.requestsTo("/zelmora/agent/event").size(), steps[i].eventsAfter) << "step " << i;
    }
    auto body = env.server.requestsTo("/zelmora/agent/event").at(0).json();
    EXPECT_EQ(body, (nlohmann::json{{"token", "CODE-1"},
                                     {"machine_uid", "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E"},
                                     {"source", "uac"},
                                     {"target_name", "Installer"},
                                     {"target_path", ""},
                                     {"publisher", ""},
                                     {"hash", ""},
                                     {"signed", false}}));
}

TEST_F(ZelmoraService, NoPromptEventWhileTheCheckinFails) {
    env.adminGroup("admin-membership.txt");
    env.checkinReplies({{"ok", true}, {"mode", "live"}});
    z.servicePass(loop);
    env.checkinReplies({{"ok", false}});
    env.showPrompt(true);
    z.servicePass(loop);
    EXPECT_TRUE(env.server.requestsTo("/zelmora/agent/event").empty());
}

TEST_F(ZelmoraService, DeviceKeyComesFromTheFileThePlatformOrAFreshUuid) {
    ::unlink(platform::path(Zelmora::deviceFile).c_str());
    EXPECT_EQ(z.deviceKey(), "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E");
    EXPECT_EQ(env.read(Zelmora::deviceFile), "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E");

    ::unlink(platform::path(Zelmora::deviceFile).c_str());
    env.sb.system().uuid = "";
    std::string fresh = z.deviceKey();
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_EQ(fresh, env.read(Zelmora::deviceFile));
    for (char c : fresh) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));
    EXPECT_EQ(z.deviceKey(), fresh);  // stays the Mac's identity

    // A key file that is not UTF-8 text, or shows nothing, is replaced: such Macs would
    // otherwise all send one and the same key.
    env.sb.system().uuid = "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E";
    for (std::string broken : {std::string("KEY\xff\xfe"), std::string("\xED\xA0\x80"), std::string("\xE2\x80\x8B\n")}) {
        SCOPED_TRACE(::testing::PrintToString(broken));
        env.write(Zelmora::deviceFile, broken);
        EXPECT_EQ(z.deviceKey(), "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E");
        EXPECT_EQ(env.read(Zelmora::deviceFile), "564D4B2E-1C2F-4A3B-9D8E-0F1A2B3C4D5E");
    }
}

TEST_F(ZelmoraService, LoadStateForUiKeepsFieldsWhenTheFileIsBroken) {
    env.write(Zelmora::stateFile,
              R"({"ok":true,"error":"","mode":"","enforce":true,"pending":4,"strip":true,"at":1})");
    z.loadStateForUi();
    auto f = z.fields();
    EXPECT_TRUE(f.lastOk);
    EXPECT_EQ(f.mode, "learn");  // empty reads as learning
    EXPECT_EQ(f.pending, 4);
    EXPECT_TRUE(f.stripEnabled);

    for (std::string broken : {std::string(R"({"ok":false,"err)"), std::string("[1,2]")}) {
        env.write(Zelmora::stateFile, broken);
        z.loadStateForUi();
        EXPECT_TRUE(z.fields().lastOk) << broken;
    }
}

TEST(MacElevatePrompt, SecurityAgentWindowsOfPromptSizeOrUnreadableBounds) {
    auto windows = std::make_shared<platform::FixedWindowList>();
    auto previous = platform::setWindowList(windows);
    auto win = [](std::string owner, std::optional<platform::WindowBounds> b) {
        platform::WindowInfo w;
        w.ownerName = std::move(owner);
        w.bounds = b;
        return w;
    };
    using B = platform::WindowBounds;
    struct Case {
        std::optional<std::vector<platform::WindowInfo>> list;
        bool expected;
        const char* what;
    };
    std::vector<Case> cases = {
        {std::nullopt, false, "no list"},
        {std::vector<platform::WindowInfo>{}, false, "empty"},
        {std::vector{win("SecurityAgent", B{0, 0, 120, 80})}, true, "exactly 120 x 80"},
        {std::vector{win("SecurityAgent", B{0, 0, 119, 300})}, false, "too narrow"},
        {std::vector{win("SecurityAgent", B{0, 0, 300, 79})}, false, "too low"},
        {std::vector{win("SecurityAgent", B{0, 0, std::nullopt, 200})}, false, "width not a number"},
        {std::vector{win("SecurityAgent", std::nullopt)}, true, "bounds missing"},
        {std::vector{win("securityagent", B{0, 0, 400, 300})}, false, "owner differs in case"},
        {std::vector{win("Finder", B{0, 0, 900, 900}), win("SecurityAgent", B{0, 0, 20, 20}),
                     win("SecurityAgent", B{5, 5, 400, 250})},
         true, "a later window qualifies"},
    };
    for (const auto& c : cases) {
        windows->windows = c.list;
        EXPECT_EQ(MacElevate::isAdminPromptOnScreen(), c.expected) << c.what;
    }
    platform::setWindowList(previous);
}

} // namespace
