// Script signatures: verification, reports and refusals in both modes, the key cache, DER.
#include "rmm/ScriptSig.h"

#include "platform/Crypto.h"
#include "rmm/JobsTestEnv.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

using jobstest::TestKey;
using jobstest::trayKey;
using nlohmann::json;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ScriptSigDer, LengthsAndIntegersFollowDer) {
    const std::pair<size_t, std::vector<uint8_t>> lengths[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x81, 0x80})},
        {255, bytes({0x81, 0xFF})},
        {256, bytes({0x82, 0x01, 0x00})},
        {65536, bytes({0x83, 0x01, 0x00, 0x00})},
    };
    for (const auto& [n, der] : lengths) EXPECT_EQ(ScriptSig::derLength(n), der) << n;

    const std::pair<std::vector<uint8_t>, std::vector<uint8_t>> integers[] = {
        {bytes({0x01, 0x00, 0x01}), bytes({0x02, 0x03, 0x01, 0x00, 0x01})},
        {bytes({0x80}), bytes({0x02, 0x02, 0x00, 0x80})},
        {bytes({0x00, 0x80}), bytes({0x02, 0x02, 0x00, 0x80})},
        {bytes({0x00, 0x00, 0x7F}), bytes({0x02, 0x01, 0x7F})},
        {bytes({}), bytes({0x02, 0x01, 0x00})},
        {bytes({0x00, 0x00}), bytes({0x02, 0x01, 0x00})},
    };
    for (const auto& [in, der] : integers) EXPECT_EQ(ScriptSig::derInteger(in), der);
}

TEST(ScriptSigDer, Pkcs1MatchesOpenSslsOwnEncoding) {
    const auto& key = TestKey::get();
    const auto expected = bytes(key.pkcs1Der());
    EXPECT_EQ(ScriptSig::pkcs1(bytes(key.modulus()), bytes(key.exponent())), expected);
    // A modulus sent with its sign byte already is not given a second one.
    EXPECT_EQ(ScriptSig::pkcs1(bytes(std::string(1, '\0') + key.modulus()), bytes(key.exponent())), expected);
}

TEST(CryptoRsa, VerifiesWithEveryKeyForm) {
    const auto& key = TestKey::get();
    const std::string data = "echo hi\n";
    const auto sig = platform::crypto::base64Decode(key.sign(data));
    ASSERT_TRUE(sig.has_value());

    // SubjectPublicKeyInfo, as DER and as PEM, made from the PKCS #1 form.
    const std::string pkcs1 = key.pkcs1Der();
    const auto* p = reinterpret_cast<const unsigned char*>(pkcs1.data());
    EVP_PKEY* pk = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1.size()));
    ASSERT_NE(pk, nullptr);
    unsigned char* spki = nullptr;
    const int spkiLen = i2d_PUBKEY(pk, &spki);
    const std::string spkiDer(reinterpret_cast<char*>(spki), static_cast<size_t>(spkiLen));
    OPENSSL_free(spki);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pk);
    char* pemData = nullptr;
    const long pemLen = BIO_get_mem_data(bio, &pemData);
    const std::string pem(pemData, static_cast<size_t>(pemLen));
    BIO_free(bio);
    EVP_PKEY_free(pk);

    for (const std::string& form : {pkcs1, spkiDer, pem}) {
        EXPECT_TRUE(platform::crypto::rsaPublicKeyValid(form));
        EXPECT_TRUE(platform::crypto::rsaSha256Verify(form, data, *sig));
        EXPECT_FALSE(platform::crypto::rsaSha256Verify(form, data + " ", *sig));
        EXPECT_FALSE(platform::crypto::rsaSha256Verify(form, data, ""));
    }
    const auto otherDer = TestKey::other().pkcs1Der();
    EXPECT_FALSE(platform::crypto::rsaSha256Verify(otherDer, data, *sig));
    for (const std::string& bad : {std::string(), std::string("garbage"), pkcs1.substr(0, pkcs1.size() - 1),
                                   pkcs1 + "x"}) {
        EXPECT_FALSE(platform::crypto::rsaPublicKeyValid(bad));
        EXPECT_FALSE(platform::crypto::rsaSha256Verify(bad, data, *sig));
    }
}

// ---- verification in enforce and monitor mode ----

struct SigCase {
    std::string name;
    std::string signedOver;  // what the signature covers ("" for none)
    std::string body;        // the job's body as received
    std::string alg;
    bool keyEndpointFails;
    std::string reason;  // "" when it verifies
    bool otherKey = false;
    bool breakSignature = false;  // a line break inside the base64
};

const std::string lfBody = "echo one\necho two\n";
const std::string crlfBody = "echo one\r\necho two\r\n";

const SigCase sigCases[] = {
    {"valid", lfBody, lfBody, "RS256", false, ""},
    {"validOverCrlf", crlfBody, crlfBody, "RS256", false, ""},
    {"oneByteChanged", lfBody, "echo one\necho twO\n", "RS256", false, "signature did not verify"},
    {"crlfSignedLfReceived", crlfBody, lfBody, "RS256", false, "signature did not verify"},
    {"lfSignedCrlfReceived", lfBody, crlfBody, "RS256", false, "signature did not verify"},
    {"unexpectedAlg", lfBody, lfBody, "ES256", false, "unexpected alg: ES256"},
    {"lowerCaseAlg", lfBody, lfBody, "rs256", false, "unexpected alg: rs256"},
    {"unsigned", "", lfBody, "RS256", false, "unsigned job"},
    {"unsignedOtherAlg", "", lfBody, "ES256", false, "unsigned job"},
    {"keyEndpoint404", lfBody, lfBody, "RS256", true, "signature did not verify"},
    {"keyEndpoint404Unsigned", "", lfBody, "RS256", true, "unsigned job"},
    {"otherKey", lfBody, lfBody, "RS256", false, "signature did not verify", true},
    {"lineBreakInSignature", lfBody, lfBody, "RS256", false, "signature did not verify", false, true},
};

class ScriptSigVerify : public testing::TestWithParam<std::tuple<SigCase, bool>> {
protected:
    VirtualTime vt;
    jobstest::Env env;
};

TEST_P(ScriptSigVerify, ReportsAndRefusesExactly) {
    const auto& [c, enforce] = GetParam();
    const auto& key = TestKey::get();
    if (c.keyEndpointFails)
        env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::raw("", "text/plain", 404));
    else
        env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::json(key.reply("k1")));
    ScriptSig::enforce = enforce;

    json job{{"id", 12}, {"language", "shell"}, {"body", c.body}, {"sig_alg", c.alg}, {"key_id", "k1"}};
    if (!c.signedOver.empty()) {
        std::string sig = (c.otherKey ? TestKey::other() : key).sign(c.signedOver);
        if (c.breakSignature) sig.insert(64, "\n");
        job["sig"] = sig;
    }

    const bool mayRun = ScriptSig::verify(12, job, c.body, trayKey);

    const auto keyRequests = env.server.requestsTo("/qvrmm/agent/script-key");
    ASSERT_EQ(keyRequests.size(), 1u);
    EXPECT_EQ(keyRequests[0].json(), json::object());
    EXPECT_EQ(keyRequests[0].header("authorization"), "Bearer " + trayKey);

    if (c.reason.empty()) {
        EXPECT_TRUE(mayRun);
        EXPECT_TRUE(env.reports().empty());
        EXPECT_TRUE(env.results().empty());
        return;
    }
    const auto reports = env.server.requestsTo("/qvrmm/agent/script-sig-report");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].header("authorization"), "Bearer " + trayKey);
    EXPECT_EQ(reports[0].json(),
              (json{{"job", 12},
                    {"key_id", "k1"},
                    {"reason", c.reason + (enforce ? " (enforced: refused)" : " (monitor: ran)")}}));
    if (enforce) {
        EXPECT_FALSE(mayRun);
        EXPECT_EQ(env.results(), (std::vector<json>{{{"job", 12},
                                                     {"exit", -1},
                                                     {"status", "failed"},
                                                     {"output", "[DO DUV] Refused to run: the script's signature did "
                                                                "not verify (" +
                                                                    c.reason + "). Script signing is enforced."}}}));
    } else {
        EXPECT_TRUE(mayRun);
        EXPECT_TRUE(env.results().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptSigVerify, testing::Combine(testing::ValuesIn(sigCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<SigCase, bool>>& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "_enforce" : "_monitor");
                         });

// ---- the key cache ----

class ScriptSigKeyCache : public testing::Test {
protected:
    json signedJob(int64_t id, const std::string& keyId, const TestKey& key) {
        const std::string body = "echo " + std::to_string(id) + "\n";
        return {{"id", id}, {"body", body}, {"sig", key.sign(body)}, {"sig_alg", "RS256"}, {"key_id", keyId}};
    }
    bool check(const json& job) { return ScriptSig::verify(job["id"].get<int64_t>(), job, job["body"], trayKey); }
    size_t keyRequests() const { return env.server.requestsTo("/qvrmm/agent/script-key").size(); }

    VirtualTime vt;
    jobstest::Env env;
};

TEST_F(ScriptSigKeyCache, CachedKeyIsReusedAndRotatedAfterTenMinutes) {
    env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::json(TestKey::get().reply("k1")));
    EXPECT_TRUE(check(signedJob(1, "k1", TestKey::get())));
    EXPECT_TRUE(check(signedJob(2, "k1", TestKey::get())));
    EXPECT_EQ(keyRequests(), 1u);

    // The server rotated; within 600 s of the last fetch the cached key is used.
    env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::json(TestKey::other().reply("k2")));
    vt.advance(599);
    EXPECT_TRUE(check(signedJob(3, "k2", TestKey::other())));  // monitor mode: runs, but reported
    EXPECT_EQ(keyRequests(), 1u);
    ASSERT_EQ(env.reports().size(), 1u);
    EXPECT_EQ(env.reports()[0]["reason"], "signature did not verify (monitor: ran)");

    vt.advance(1);
    EXPECT_TRUE(check(signedJob(4, "k2", TestKey::other())));
    EXPECT_EQ(keyRequests(), 2u);
    EXPECT_EQ(env.reports().size(), 1u);
    // Jobs naming the new id need no further request, however late.
    vt.advance(5000);
    EXPECT_TRUE(check(signedJob(5, "k2", TestKey::other())));
    EXPECT_EQ(keyRequests(), 2u);
}

TEST_F(ScriptSigKeyCache, WithoutAKeyEveryJobAsksAgain) {
    env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::raw("", "text/plain", 404));
    ScriptSig::enforce = true;
    for (int64_t id = 1; id <= 3; ++id) EXPECT_FALSE(check(signedJob(id, "k1", TestKey::get())));
    EXPECT_EQ(keyRequests(), 3u);
    EXPECT_EQ(env.results().size(), 3u);
}

TEST_F(ScriptSigKeyCache, FailedFetchKeepsTheCachedKeyAndWaitsTenMinutes) {
    env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::json(TestKey::get().reply("k1")));
    EXPECT_TRUE(check(signedJob(1, "k1", TestKey::get())));
    env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::json({{"error", "down"}}, 503));
    vt.advance(700);
    EXPECT_TRUE(check(signedJob(2, "other", TestKey::get())));  // fetch fails; the cached key verifies
    EXPECT_EQ(keyRequests(), 2u);
    vt.advance(300);
    EXPECT_TRUE(check(signedJob(3, "other", TestKey::get())));
    EXPECT_EQ(keyRequests(), 2u);  // the failed attempt also waits 600 s
    EXPECT_TRUE(env.reports().empty());
}

TEST_F(ScriptSigKeyCache, UnusableKeyRepliesGiveNoKey) {
    const auto good = TestKey::get().reply("k1");
    json badN = good, emptyE = good, noN = good, notKey = good, evenE = good, shortN = good;
    badN["n"] = "@@not base64@@";
    emptyE["e"] = "";
    noN.erase("n");
    notKey["n"] = platform::crypto::base64Encode(std::string(1, '\0'));
    evenE["e"] = platform::crypto::base64Encode(std::string("\x01\x00\x00", 3));
    shortN["n"] = platform::crypto::base64Encode(TestKey::get().modulus().substr(0, 32));
    const qvtest::FakeReply replies[] = {
        qvtest::FakeReply::json(badN),
        qvtest::FakeReply::json(emptyE),
        qvtest::FakeReply::json(noN),
        qvtest::FakeReply::json(notKey),
        qvtest::FakeReply::json(evenE),
        qvtest::FakeReply::json(shortN),
        qvtest::FakeReply::json(good, 201),
        qvtest::FakeReply::raw("n=1", "text/plain", 200),
    };
    int index = 0;
    for (const auto& reply : replies) {
        SCOPED_TRACE(index++);
        ScriptSig::resetForTests();
        env.server.reply("POST", "/qvrmm/agent/script-key", reply);
        EXPECT_FALSE(ScriptSig::publicKey("k1", trayKey).has_value());
    }
    ScriptSig::resetForTests();
    env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::json(good));
    const auto key = ScriptSig::publicKey("k1", trayKey);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->der, TestKey::get().pkcs1Der());
}

} // namespace
