#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using namespace platform::crypto;

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256("abc").size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(sha256("abc")[0]), 0xbau);
}

TEST(Crypto, Sha256InPiecesMatchesTheWhole) {
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (size_t piece : {size_t(1), size_t(7), size_t(64), text.size()}) {
        Sha256Stream hash;
        for (size_t at = 0; at < text.size(); at += piece) hash.update(text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(hash.finishHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << piece;
    }
    Sha256Stream nothing;
    EXPECT_EQ(nothing.finishHex(), sha256Hex(""));
}

TEST(Crypto, Base64RoundTripsTheStandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(base64Encode(plain), text);
        EXPECT_EQ(base64Decode(text), plain) << text;
    }
    std::string all;
    for (int i = 0; i < 1000; ++i) all += static_cast<char>(i * 7);
    EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Crypto, Base64DecodeRejectsAnythingNotStrict) {
    const char* bad[] = {
        "Zg",         // no padding
        "Zg=",        // short padding
        "Z===",       // too much padding
        "Zm9v====",   // a block of padding
        "Zg==Zg==",   // padding inside
        "=Zm9",       // padding first
        "Zm9v\n",     // white space
        "Zm 9v",
        " Zm9v",
        "Zm9-",       // URL alphabet
        "Zm9_",
        "Zh==",       // leftover bits set: not the canonical form of "f"
        "Zm9=",       // same for "fo"
        "Zm9v*A==",
        "\xc3\xa9\xc3\xa9",
    };
    for (const char* t : bad) EXPECT_EQ(base64Decode(t), std::nullopt) << t;
    EXPECT_EQ(base64Decode(std::string("Zm9v\0AAA", 8)), std::nullopt);
}

TEST(Crypto, RandomBytesAndVersion4Uuids) {
    EXPECT_EQ(randomBytes(0).size(), 0u);
    EXPECT_EQ(randomBytes(33).size(), 33u);
    EXPECT_NE(randomBytes(16), randomBytes(16));
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto u = uuid();
        ASSERT_TRUE(std::regex_match(u, shape)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

} // namespace

TEST(Crypto, Pbkdf2Sha256MatchesRfc7914Vectors) {
    auto hex = [](const std::string& raw) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : raw) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    };
    auto one = platform::crypto::pbkdf2Sha256("passwd", "salt", 1, 64);
    ASSERT_TRUE(one);
    EXPECT_EQ(hex(*one),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    auto many = platform::crypto::pbkdf2Sha256("Password", "NaCl", 80000, 64);
    ASSERT_TRUE(many);
    EXPECT_EQ(hex(*many),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
              "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    EXPECT_FALSE(platform::crypto::pbkdf2Sha256("x", "salt", 0, 32));
    EXPECT_FALSE(platform::crypto::pbkdf2Sha256("x", "salt", 1, 0));
}
