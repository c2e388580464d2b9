#include "main/Api.h"
#include "main/Config.h"
#include "main/Kind.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "support/FakeProviderServer.h"
#include "support/FileSettings.h"
#include "support/PlatformSandbox.h"
#include "support/TempDir.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <zlib.h>

namespace {

using qvtest::FakeProviderServer;
using qvtest::FakeReply;

// Records what would have been sent; never answers, so nothing leaves the process.
class RecordingTransport : public platform::HttpTransport {
public:
    struct Task : platform::HttpTask {
        std::atomic<int> cancels{0};
        void cancel() override { ++cancels; }
    };
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest& request,
                                              std::function<void(platform::HttpResponse)>) override {
        std::lock_guard<std::mutex> g(lock);
        requests.push_back(request);
        tasks.push_back(std::make_shared<Task>());
        return tasks.back();
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return requests.size();
    }
    std::mutex lock;
    std::vector<platform::HttpRequest> requests;
    std::vector<std::shared_ptr<Task>> tasks;
};

std::optional<std::string> headerOf(const platform::HttpRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

const std::string kUserAgent = "VA-DUR-Ori/" + std::string(Kind::version);

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override { Config::setServer(server.baseUrl()); }

    // Runs an asynchronous call and serves the main queue until its completion ran there.
    Api::Reply postAndWait(const std::string& path, const JsonDict& body, const std::optional<std::string>& key,
                           double timeout = 20) {
        auto result = std::make_shared<std::optional<Api::Reply>>();
        auto onMain = std::make_shared<bool>(false);
        Api::post(path, body, key, timeout, [=](int status, std::optional<JsonDict> reply) {
            *onMain = platform::dispatch().isMainThread();
            *result = Api::Reply{status, std::move(reply)};
        });
        EXPECT_TRUE(runMainUntil([&] { return result->has_value(); }, timeout + 15));
        EXPECT_TRUE(*onMain) << "completion ran off the main thread";
        return result->value_or(Api::Reply{-1, std::nullopt});
    }

    PlatformSandbox sb;
    FakeProviderServer server;
    TempDir dir;
};

TEST_F(ApiTest, PostPassesErrorStatusWithItsJsonBodyOnTheMainThread) {
    server.reply("POST", "/api/x", FakeReply::json({{"ok", false}, {"error", "expired"}}, 401));
    Api::Reply r = postAndWait("/api/x", {{"a", 1}, {"s", "é"}}, std::nullopt);
    EXPECT_EQ(r.status, 401);
    ASSERT_TRUE(r.json);
    EXPECT_EQ(Json::str(*r.json, "error"), "expired");

    auto sent = server.requestsTo("/api/x");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].json(), JsonDict({{"a", 1}, {"s", "é"}}));
    EXPECT_NE(sent[0].header("user-agent"), kUserAgent);
}

TEST_F(ApiTest, RepliesThatAreNotJsonObjectsGiveTheStatusAlone) {
    struct Case {
        FakeReply reply;
        int status;
    } cases[] = {
        {FakeReply::raw("[1,2]", "application/json"), 200},
        {FakeReply::raw("42", "application/json"), 200},
        {FakeReply::raw("<html>oops</html>", "text/html", 502), 502},
        {FakeReply::raw("", "application/json", 204), 204},
    };
    for (const auto& c : cases) {
        server.reply("POST", "/r", c.reply);
        Api::Reply r = postAndWait("/r", {}, std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.reply.body;
        EXPECT_FALSE(r.json) << c.reply.body;
        Api::Reply s = Api::postSync("/r", JsonDict::object(), "");
        EXPECT_EQ(s.status, c.status) << c.reply.body;
        EXPECT_FALSE(s.json) << c.reply.body;
    }
}

TEST_F(ApiTest, BearerHeaderOnlyForANonEmptyKey) {
    server.reply("POST", "/k", FakeReply::json({{"ok", true}}));
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> header;
    } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"tok-1", "Bearer tok-1"}};
    for (const auto& c : cases) {
        server.clearRequests();
        EXPECT_EQ(postAndWait("/k", {}, c.key).status, 200);
        auto sent = server.requestsTo("/k");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].hasHeader("authorization"), c.header.has_value());
        if (c.header) {
            EXPECT_EQ(sent[0].header("authorization"), *c.header);
        }

        server.clearRequests();
        EXPECT_EQ(Api::getSync("/k", c.key.value_or("")).status, 404);  // GET is not scripted
        sent = server.requestsTo("/k");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].hasHeader("authorization"), c.header.has_value());
    }
}

TEST_F(ApiTest, SyncCallsSendTheirUserAgentMethodAndBody) {
    server.reply("GET", "/g?s=1", FakeReply::json({{"which", "exact"}}));
    server.reply("GET", "/g", FakeReply::json({{"which", "path"}}));
    server.reply("POST", "/p", FakeReply::json({{"ok", true}}));
    server.reply("POST", "/raw", FakeReply::json({{"ok", true}}));

    Api::Reply g = Api::getSync("/g?s=1", "k");
    EXPECT_EQ(g.status, 200);
    ASSERT_TRUE(g.json);
    EXPECT_EQ(Json::str(*g.json, "which"), "exact");
    EXPECT_EQ(Json::str(*Api::getSync("/g?s=2", "k").json, "which"), "path");

    EXPECT_EQ(Api::postSync("/p", {{"n", 2}}, "k").status, 200);
    std::string bytes("a\0b\xff\r\n", 6);
    EXPECT_EQ(Api::postRawSync("/raw", bytes, "k").status, 200);

    auto gets = server.requestsTo("/g");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].method, "GET");
    EXPECT_EQ(gets[0].query, "s=1");
    EXPECT_EQ(gets[0].body, "");
    EXPECT_EQ(gets[0].header("user-agent"), kUserAgent);

    auto posts = server.requestsTo("/p");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("user-agent"), kUserAgent);
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    EXPECT_EQ(posts[0].json(), JsonDict({{"n", 2}}));

    auto raws = server.requestsTo("/raw");
    ASSERT_EQ(raws.size(), 1u);
    EXPECT_EQ(raws[0].header("user-agent"), kUserAgent);
    EXPECT_EQ(raws[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(raws[0].body, bytes);
    EXPECT_EQ(raws[0].header("authorization"), "Bearer k");
}

TEST_F(ApiTest, NothingListeningGivesStatusZero) {
    int closedPort;
    {
        FakeProviderServer gone;
        closedPort = gone.port();
    }
    Config::setServer("http://127.0.0.1:" + std::to_string(closedPort));
    EXPECT_EQ(Api::getSync("/x", "k", 5).status, 0);
    Api::Reply r = postAndWait("/x", {}, "k", 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.json);
}

TEST_F(ApiTest, ServerThatNeverAnswersYieldsStatusZeroWithinTheBound) {
    server.reply("GET", "/hang", FakeReply::hanging());
    server.reply("POST", "/hang", FakeReply::hanging());
    auto t0 = std::chrono::steady_clock::now();
    Api::Reply r = Api::getSync("/hang", "k", 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.json);
    EXPECT_LT(secondsSince(t0), 1 + 10 + 5);

    EXPECT_EQ(postAndWait("/hang", {}, std::nullopt, 1).status, 0);
}

TEST_F(ApiTest, SyncWaitRunningOutCancelsTheRequest) {
    // A negative time-out leaves a wait of under a second (time-out + 10 s).
    server.reply("GET", "/hang", FakeReply::hanging());
    EXPECT_EQ(Api::getSync("/hang", "k", -9.5).status, 0);
    ASSERT_TRUE(server.waitFor("/hang", 1, 5));

    auto fake = std::make_shared<RecordingTransport>();
    auto previous = platform::setHttpTransport(fake);
    Api::Reply r = Api::postSync("/p", JsonDict::object(), "k", -9.8);
    platform::setHttpTransport(previous);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(fake->tasks.size(), 1u);
    EXPECT_EQ(fake->tasks[0]->cancels, 1);
}

TEST_F(ApiTest, InvalidAddressCompletesAtOnceWithoutSending) {
    auto fake = std::make_shared<RecordingTransport>();
    auto previous = platform::setHttpTransport(fake);
    std::string file = dir.file("a.txt");
    writeFile(file, "ab");
    for (const char* stored : {"not a url", "httpbin.example", "https://a.example\n"}) {
        if (std::string(stored) == "httpbin.example")
            Config::setServer(stored);  // starts with "http": stored unprefixed
        else
            sb.defaults().set(Config::serverKey, stored);

        std::optional<Api::Reply> posted;
        Api::post("/x", {}, "k", [&](int s, std::optional<JsonDict> j) { posted = Api::Reply{s, j}; });
        ASSERT_TRUE(posted) << stored;
        EXPECT_EQ(posted->status, 0);

        bool audioDone = false;
        Api::postForAudio("/x", {}, "k", 30, [&](std::optional<std::string> b) {
            audioDone = true;
            EXPECT_FALSE(b);
        });
        EXPECT_TRUE(audioDone) << stored;

        std::optional<std::pair<bool, std::optional<std::string>>> uploaded;
        Api::upload("/u", file, "k", [&](bool ok, std::optional<std::string> e) { uploaded.emplace(ok, e); });
        ASSERT_TRUE(uploaded) << stored;
        EXPECT_FALSE(uploaded->first);
        EXPECT_EQ(uploaded->second, "That file could not be read.");

        EXPECT_EQ(Api::postSync("/x", {}, "k").status, 0);
        EXPECT_EQ(Api::getSync("/x", "k").status, 0);
        EXPECT_EQ(Api::postRawSync("/x", "b", "k").status, 0);
    }
    platform::setHttpTransport(previous);
    EXPECT_EQ(fake->count(), 0u);
}

// Until the settings that name the server have been read once, no request leaves: the built-in
// address that answers meanwhile may not be the server the key belongs to. Once they are read,
// each goes to the server they name.
TEST_F(ApiTest, NothingIsSentBeforeTheSettingsHaveBeenRead) {
    auto fake = std::make_shared<RecordingTransport>();
    auto previous = platform::setHttpTransport(fake);
    std::string file = dir.file("a.txt");
    writeFile(file, "ab");
    qvtest::FileSettings settings("com.quorvell.agent");
    settings.write({{Config::serverKey, "https://chosen.example"}});
    settings.failReads(EIO);
    int completions = 0;
    auto sendEach = [&] {
        Api::post("/p", {}, "tray-key-1", [&](int, std::optional<JsonDict>) { ++completions; });
        Api::postForAudio("/a", {}, "tray-key-1", 30, [&](std::optional<std::string>) { ++completions; });
        Api::upload("/u", file, "tray-key-1", [&](bool, std::optional<std::string>) { ++completions; });
        Api::getSync("/g", "tray-key-1", -9.9);
        Api::postSync("/s", {}, "tray-key-1", -9.9);
        Api::postSyncText("/t", "{}", "tray-key-1", -9.9);
        Api::postRawSync("/r", "b", "tray-key-1", -9.9);
        Api::postSync("/zelmora/agent/checkin", {{"token", "setup-code-1"}}, "", -9.9);
    };
    for (int i = 0; i < 3; ++i) sendEach();
    EXPECT_EQ(fake->count(), 0u);
    EXPECT_EQ(Api::address("/p"), "");
    EXPECT_TRUE(runMainUntil([&] { return completions == 9; }, 5)) << "each asynchronous call completes";

    platform::setDefaultsFaults({});
    sendEach();
    platform::setHttpTransport(previous);
    std::lock_guard<std::mutex> g(fake->lock);
    ASSERT_EQ(fake->requests.size(), 8u);
    for (const auto& r : fake->requests) EXPECT_EQ(r.url.rfind("https://chosen.example/", 0), 0u) << r.url;
}

TEST_F(ApiTest, CredentialsGoOnlyToHttpsOrLoopback) {
    auto fake = std::make_shared<RecordingTransport>();
    auto previous = platform::setHttpTransport(fake);
    std::string file = dir.file("a.txt");
    writeFile(file, "ab");
    struct Case {
        std::string server;
        bool keySent;
    } cases[] = {
        {"http://192.0.2.10", false},     {"http://a.example:8080", false}, {"https://192.0.2.10", true},
        {"http://127.0.0.1:9", true},     {"http://127.1.2.3", true},       {"http://localhost:9", true},
        {"http://[::1]:9", true},         {"http://127.0.0.1.example", false},
        {"http://127.0.0.1@a.example", false},
    };
    for (const auto& c : cases) {
        Config::setServer(c.server);
        size_t before = fake->count();
        Api::getSync("/s", "secret", -9.9);
        Api::postSync("/s", {}, "secret", -9.9);
        bool uploadDone = false;
        Api::upload("/u", file, "", [&](bool ok, std::optional<std::string> e) {
            uploadDone = true;
            EXPECT_FALSE(ok);
            EXPECT_FALSE(e);
        });
        size_t expected = c.keySent ? 3 : 0;
        EXPECT_EQ(fake->count() - before, expected) << c.server;
        if (!c.keySent) {
            EXPECT_TRUE(runMainUntil([&] { return uploadDone; }, 5)) << c.server;
        }

        // Without a key the request may go anywhere.
        before = fake->count();
        Api::getSync("/s", "", -9.9);
        EXPECT_EQ(fake->count() - before, 1u) << c.server;
    }
    // A key that would break the header line is never sent.
    Config::setServer("https://a.example");
    size_t before = fake->count();
    EXPECT_EQ(Api::getSync("/s", "a\r\nX-Evil: 1", -9.9).status, 0);
    EXPECT_EQ(fake->count(), before);
    platform::setHttpTransport(previous);
}

TEST_F(ApiTest, SignInAndEnrolmentCarryCredentialsOnlyToHttpsOrLoopback) {
    // No bearer header, but the body or the reply holds a credential: the deployment key, the
    // poll token, the tray key, the setup code.
    auto fake = std::make_shared<RecordingTransport>();
    auto previous = platform::setHttpTransport(fake);
    const char* paths[] = {"/qvpsa/tray/start", "/qvpsa/tray/collect", "/qvpsa/tray/deploy", "/zelmora/agent/checkin",
                           "/zelmora/agent/event?x=1"};
    for (const char* server : {"http://192.0.2.10", "http://psa.example:8080/base", "https://psa.example",
                               "http://127.0.0.1:9"}) {
        Config::setServer(server);
        const bool safe = platform::isCredentialSafeUrl(server);
        for (const char* path : paths) {
            const size_t before = fake->count();
            std::optional<int> status;
            Api::post(path, JsonDict{{"key", "deploy-secret"}}, std::nullopt, [&](int s, std::optional<JsonDict>) {
                status = s;
            });
            Api::postSync(path, JsonDict{{"code", "setup-secret"}}, "", -9.9);
            EXPECT_EQ(fake->count() - before, safe ? 2u : 0u) << server << path;
            if (!safe) {
                EXPECT_TRUE(runMainUntil([&] { return status.has_value(); }, 5)) << server << path;
                EXPECT_EQ(status, 0);
            }
        }
        // Other requests without a credential still go wherever the setting points.
        const size_t before = fake->count();
        Api::postSync("/qvpsa/tray/status-page", {}, "", -9.9);
        EXPECT_EQ(fake->count() - before, 1u) << server;
    }
    platform::setHttpTransport(previous);
}

TEST(ApiMultipart, BodyIsExactlyTheFivePieces) {
    std::string body = Api::multipartBody("qvboundary-X", "a.txt", std::string("\x01\x00", 2));
    std::string expected = std::string("--qvboundary-X\r\n") +
                           "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n" +
                           "Content-Type: application/octet-stream\r\n\r\n" + std::string("\x01\x00", 2) +
                           "\r\n--qvboundary-X--\r\n";
    EXPECT_EQ(body, expected);
}

TEST(ApiMultipart, FileNameCannotBreakOutOfItsHeader) {
    std::string body = Api::multipartBody("B", "a\"b\r\nX: y.txt", "z");
    EXPECT_NE(body.find("filename=\"a%22b%0D%0AX: y.txt\"\r\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("X: y.txt\"\r\nContent-Type"), body.find("X: y.txt\"\r\n"));
}

TEST_F(ApiTest, UploadSendsMultipartWithBearerEvenForAnEmptyKey) {
    auto fake = std::make_shared<RecordingTransport>();
    auto previous = platform::setHttpTransport(fake);
    std::string file = dir.file("a.txt");
    writeFile(file, "hi");
    Api::upload("/up", file, "", [](bool, std::optional<std::string>) {});
    platform::setHttpTransport(previous);

    ASSERT_EQ(fake->requests.size(), 1u);
    const auto& rq = fake->requests[0];
    EXPECT_EQ(rq.method, "POST");
    EXPECT_EQ(rq.url, server.baseUrl() + "/up");
    EXPECT_EQ(rq.timeout, 120);
    EXPECT_EQ(headerOf(rq, "Authorization"), "Bearer ");
    EXPECT_FALSE(headerOf(rq, "User-Agent"));
    auto type = headerOf(rq, "Content-Type").value_or("");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(type, m, std::regex(
        "multipart/form-data; boundary=(qvboundary-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})")))
        << type;
    EXPECT_EQ(m[1].length(), 47);
    EXPECT_EQ(rq.body, Api::multipartBody(m[1], "a.txt", "hi"));
}

TEST_F(ApiTest, UploadSucceedsOnlyFor200WithOkTrueOrOne) {
    std::string file = dir.file("report.bin");
    writeFile(file, std::string("\0\1\2", 3));
    struct Case {
        FakeReply reply;
        bool ok;
        std::optional<std::string> error;
    } cases[] = {
        {FakeReply::json({{"ok", true}}), true, std::nullopt},
        {FakeReply::json({{"ok", 1}}), true, std::nullopt},
        {FakeReply::json({{"ok", true}, {"error", "partial"}}), true, "partial"},
        {FakeReply::json({{"ok", "true"}}), false, std::nullopt},
        {FakeReply::json({{"ok", 2}}), false, std::nullopt},
        {FakeReply::json({{"ok", true}}, 201), false, std::nullopt},
        {FakeReply::json({{"ok", false}, {"error", "disk full"}}, 500), false, "disk full"},
        {FakeReply::json({{"ok", false}, {"error", 5}}), false, std::nullopt},
        {FakeReply::raw("ok", "text/plain"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        server.reply("POST", "/up", c.reply);
        server.clearRequests();
        std::optional<std::pair<bool, std::optional<std::string>>> got;
        bool onMain = false;
        Api::upload("/up", file, "key", [&](bool ok, std::optional<std::string> e) {
            onMain = platform::dispatch().isMainThread();
            got.emplace(ok, e);
        });
        ASSERT_TRUE(runMainUntil([&] { return got.has_value(); }, 15)) << c.reply.body;
        EXPECT_TRUE(onMain);
        EXPECT_EQ(got->first, c.ok) << c.reply.body << " " << c.reply.status;
        EXPECT_EQ(got->second, c.error) << c.reply.body;

        auto sent = server.requestsTo("/up");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("authorization"), "Bearer key");
        ASSERT_EQ(sent[0].files.size(), 1u);
        EXPECT_EQ(sent[0].files[0].name, "file");
        EXPECT_EQ(sent[0].files[0].fileName, "report.bin");
        EXPECT_EQ(sent[0].files[0].content, std::string("\0\1\2", 3));
    }
}

TEST_F(ApiTest, UploadSyncWaitsForTheMainThreadDelivery) {
    std::string file = dir.file("a.txt");
    writeFile(file, "ab");
    server.reply("POST", "/up", FakeReply::json({{"ok", true}}));
    auto result = std::async(std::launch::async, [&] { return Api::uploadSync("/up", file, "k", 20); });
    ASSERT_TRUE(runMainUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                             25));
    auto [ok, error] = result.get();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(error);

    auto missing = Api::uploadSync("/up", dir.file("missing.txt"), "k", 20);
    EXPECT_FALSE(missing.first);
    EXPECT_EQ(missing.second, "That file could not be read.");
}

TEST_F(ApiTest, UploadSyncRunningOutLeavesTheRequestAndDropsItsResult) {
    std::string file = dir.file("a.txt");
    writeFile(file, "ab");
    server.reply("POST", "/up", FakeReply::hanging());
    auto [ok, error] = Api::uploadSync("/up", file, "k", -9.5);  // waits half a second
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "The upload did not finish in time.");
    EXPECT_TRUE(server.waitFor("/up", 1, 5));
    server.stop();  // the hanging request now ends; its result lands in the abandoned box
    runMainUntil([] { return false; }, 0.3);
}

TEST_F(ApiTest, PostForAudioDeliversOnlyAudioBytesOf200) {
    struct Case {
        FakeReply reply;
        bool delivered;
    } cases[] = {
        {FakeReply::raw("ID3\x01\x02", "audio/mpeg"), true},
        {FakeReply::raw("ID3\x01\x02", "AUDIO/MPEG"), true},
        {FakeReply::raw("ID3\x01\x02", "Audio/Mpeg; charset=binary"), true},
        {FakeReply::raw(R"({"ok":true})", "application/json"), false},
        {FakeReply::raw("", "audio/mpeg"), false},
        {FakeReply::raw("ID3", "audio/mpeg", 206), false},
        {FakeReply::raw("ID3", "audio/mpeg", 500), false},
    };
    for (const auto& c : cases) {
        server.reply("POST", "/speak", c.reply);
        server.clearRequests();
        std::optional<std::optional<std::string>> got;
        Api::postForAudio("/speak", {{"text", "hi"}}, "k", 10, [&](std::optional<std::string> b) { got = b; });
        ASSERT_TRUE(runMainUntil([&] { return got.has_value(); }, 15)) << c.reply.contentType;
        EXPECT_EQ(got->has_value(), c.delivered) << c.reply.contentType << " " << c.reply.status;
        if (c.delivered) {
            EXPECT_EQ(**got, c.reply.body);
        }
        auto sent = server.requestsTo("/speak");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
        EXPECT_EQ(sent[0].json(), JsonDict({{"text", "hi"}}));
    }
}

TEST_F(ApiTest, UnserialisableBodyIsNotSentSynchronously) {
    JsonDict bad = {{"n", std::nan("")}};
    EXPECT_EQ(Api::postSync("/p", bad, "k").status, 0);
    EXPECT_EQ(Api::postSync("/p", JsonDict::array({1}), "k").status, 0);
    EXPECT_TRUE(server.requestsTo("/p").empty());

    server.reply("POST", "/p", FakeReply::json({{"ok", true}}));
    EXPECT_EQ(postAndWait("/p", bad, std::nullopt).status, 200);  // sent without a body
    auto sent = server.requestsTo("/p");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "");
}

// ---- the transport and address checks under Api ----

TEST(Url, ValidityCredentialSafetyAndWebAddresses) {
    struct Case {
        std::string url;
        bool valid, credentialSafe, web;
    } cases[] = {
        {"https://a.example", true, true, true},
        {"HTTPS://A.example/x?y=1", true, true, true},
        {"http://a.example", true, false, true},
        {"http://127.0.0.1:8080/x", true, true, true},
        {"http://127.200.1.1", true, true, true},
        {"http://localhost/x", true, true, true},
        {"http://LOCALHOST:1", true, true, true},
        {"http://[::1]:8080/", true, true, true},
        {"http://128.0.0.1", true, false, true},
        {"http://localhost.a.example", true, false, true},
        {"http://127.0.0.1@a.example/", true, false, true},
        {"ftp://a.example/f", true, false, false},
        {"javascript://a.example/%0aalert(1)", true, false, false},
        {"file:///etc/passwd", false, false, false},
        {"httpbin.example", false, false, false},
        {"a.example/path", false, false, false},
        {"not a url", false, false, false},
        {"https://a b.example", false, false, false},
        {"https://a.example\n", false, false, false},
        {"https://", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::isValidUrl(c.url), c.valid) << c.url;
        EXPECT_EQ(platform::isCredentialSafeUrl(c.url), c.credentialSafe) << c.url;
        EXPECT_EQ(platform::isWebUrl(c.url), c.web) << c.url;
    }
}

class CurlTransportTest : public ::testing::Test {
protected:
    platform::HttpResponse exchange(const platform::HttpRequest& rq) {
        std::promise<platform::HttpResponse> p;
        auto f = p.get_future();
        transport->start(rq, [&p](platform::HttpResponse r) { p.set_value(std::move(r)); });
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return f.get();
    }

    FakeProviderServer server;
    std::shared_ptr<platform::HttpTransport> transport = platform::makeCurlTransport();
};

TEST_F(CurlTransportTest, ReplyHeaderNamesAreLowerCase) {
    FakeReply reply = FakeReply::json({{"ok", true}});
    reply.headers = {{"X-Custom-Thing", "V1"}};
    server.reply("GET", "/h", reply);
    platform::HttpRequest rq;
    rq.method = "GET";
    rq.url = server.baseUrl() + "/h";
    auto r = exchange(rq);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["x-custom-thing"], "V1");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.body, R"({"ok":true})");
}

TEST_F(CurlTransportTest, CancelEndsTheRequestOnceWithStatusZero) {
    server.reply("GET", "/hang", FakeReply::hanging());
    std::atomic<int> calls{0};
    std::promise<platform::HttpResponse> p;
    platform::HttpRequest rq;
    rq.method = "GET";
    rq.url = server.baseUrl() + "/hang";
    auto task = transport->start(rq, [&](platform::HttpResponse r) {
        if (calls++ == 0) p.set_value(std::move(r));
    });
    ASSERT_TRUE(server.waitFor("/hang", 1, 10));
    task->cancel();
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get().status, 0);
    task->cancel();  // again: nothing more
    transport.reset();  // stops the worker; no second call
    EXPECT_EQ(calls, 1);
}

TEST_F(CurlTransportTest, ProxySettingsDoNotCaptureLoopback) {
    server.reply("GET", "/p", FakeReply::json({{"ok", true}}));
    platform::HttpRequest rq;
    rq.method = "GET";
    rq.url = server.baseUrl() + "/p";
    ::setenv("http_proxy", "http://192.0.2.1:3128", 1);
    ::setenv("all_proxy", "http://192.0.2.1:3128", 1);
    auto r = exchange(rq);
    ::unsetenv("http_proxy");
    ::unsetenv("all_proxy");
    EXPECT_EQ(r.status, 200);
}

TEST_F(CurlTransportTest, HeaderWithLineBreakIsRefused) {
    platform::HttpRequest rq;
    rq.url = server.baseUrl() + "/x";
    rq.headers = {{"X-A", "1\r\nX-B: 2"}};
    auto r = exchange(rq);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CurlTransportTest, RedirectsAreReturnedNotFollowed) {
    FakeReply moved = FakeReply::raw("", "text/plain", 302);
    moved.headers = {{"Location", "http://192.0.2.1/steal"}};
    server.reply("POST", "/r", moved);
    platform::HttpRequest rq;
    rq.url = server.baseUrl() + "/r";
    rq.headers = {{"Authorization", "Bearer k"}};
    auto r = exchange(rq);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], "http://192.0.2.1/steal");
}

TEST_F(CurlTransportTest, ReplyBodiesStopPastTheirCapCompressedOrNot) {
    const std::string big(9u << 20, 'a');
    server.reply("GET", "/big", FakeReply::raw(big, "application/json"));
    // A few kilobytes of gzip that unpack to 9 MiB.
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string packed(deflateBound(&z, big.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(big.data()));
    z.avail_in = static_cast<uInt>(big.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    packed.resize(z.total_out);
    deflateEnd(&z);
    ASSERT_LT(packed.size(), 64u << 10);
    FakeReply bomb = FakeReply::raw(packed, "application/json");
    bomb.headers = {{"Content-Encoding", "gzip"}};
    server.reply("GET", "/bomb", bomb);
    server.reply("GET", "/fits", FakeReply::raw(std::string(1u << 20, 'b'), "application/json"));

    for (const char* path : {"/big", "/bomb"}) {
        platform::HttpRequest rq;
        rq.method = "GET";
        rq.url = server.baseUrl() + path;
        auto r = exchange(rq);
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.error, "reply too large") << path;
        EXPECT_TRUE(r.body.empty()) << path;
    }
    platform::HttpRequest rq;
    rq.method = "GET";
    rq.url = server.baseUrl() + "/fits";
    auto r = exchange(rq);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 1u << 20);
}

} // namespace
