#include "main/Keychain.h"

#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using platform::SecretTier;

const std::string svc = "com.quorvell.psa";

class KeychainTest : public ::testing::Test {
protected:
    PlatformSandbox sb;
    platform::MemorySecretStore& dp = sb.secrets(SecretTier::DataProtection);
    platform::MemorySecretStore& legacy = sb.secrets(SecretTier::Legacy);

    std::optional<std::string> in(platform::MemorySecretStore& s, const std::string& account) {
        auto items = s.items();
        auto it = items.find({svc, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(KeychainTest, StaffEditionService) { EXPECT_EQ(Keychain::service(), svc); }

TEST_F(KeychainTest, SetGetDelete) {
    Keychain::set("zm-enrol-token", "CODE-1");
    EXPECT_EQ(Keychain::get("zm-enrol-token"), "CODE-1");
    EXPECT_EQ(in(dp, "zm-enrol-token"), "CODE-1");
    EXPECT_EQ(in(legacy, "zm-enrol-token"), std::nullopt);

    Keychain::set("zm-enrol-token", "CODE-2");
    EXPECT_EQ(Keychain::get("zm-enrol-token"), "CODE-2");
    EXPECT_EQ(in(legacy, "zm-enrol-token"), std::nullopt);

    for (const std::optional<std::string>& nothing : {std::optional<std::string>(""), std::optional<std::string>()}) {
        Keychain::set("zm-enrol-token", "x");
        ASSERT_TRUE(legacy.add(svc, "zm-enrol-token", "stale"));
        Keychain::set("zm-enrol-token", nothing);
        EXPECT_EQ(Keychain::get("zm-enrol-token"), std::nullopt);
        EXPECT_TRUE(dp.items().empty());
        EXPECT_TRUE(legacy.items().empty());
    }
}

TEST_F(KeychainTest, TrayKeyAccessors) {
    Keychain::setKey("k-123");
    EXPECT_EQ(in(dp, "qv-tray-key"), "k-123");
    EXPECT_EQ(Keychain::key(), "k-123");
    Keychain::setKey(std::nullopt);
    EXPECT_EQ(Keychain::key(), std::nullopt);
}

TEST_F(KeychainTest, LegacyItemMovesOnFirstRead) {
    ASSERT_TRUE(legacy.add(svc, "qv-tray-key", "old-key"));
    EXPECT_EQ(Keychain::get("qv-tray-key"), "old-key");
    EXPECT_EQ(in(dp, "qv-tray-key"), "old-key");
    EXPECT_EQ(in(legacy, "qv-tray-key"), std::nullopt);
}

TEST_F(KeychainTest, LegacyItemStaysWhenDataProtectionRefuses) {
    ASSERT_TRUE(legacy.add(svc, "qv-tray-key", "old-key"));
    dp.failAdd = true;
    EXPECT_EQ(Keychain::get("qv-tray-key"), "old-key");
    EXPECT_EQ(in(legacy, "qv-tray-key"), "old-key");
    EXPECT_TRUE(dp.items().empty());
    EXPECT_EQ(Keychain::get("qv-tray-key"), "old-key");
}

TEST_F(KeychainTest, DataProtectionWinsAndLegacyIsLeftAlone) {
    ASSERT_TRUE(dp.add(svc, "qv-tray-lock", "new"));
    ASSERT_TRUE(legacy.add(svc, "qv-tray-lock", "old"));
    EXPECT_EQ(Keychain::get("qv-tray-lock"), "new");
    EXPECT_EQ(in(legacy, "qv-tray-lock"), "old");
}

TEST_F(KeychainTest, DataThatIsNotUtf8ReadsAsNothing) {
    ASSERT_TRUE(dp.add(svc, "qv-vnc-pw", std::string("\xc3\x28", 2)));
    EXPECT_EQ(Keychain::get("qv-vnc-pw"), std::nullopt);
    // A readable legacy copy behind an unreadable one is still found.
    ASSERT_TRUE(legacy.add(svc, "qv-vnc-pw", "pw"));
    EXPECT_EQ(Keychain::get("qv-vnc-pw"), "pw");
    ASSERT_TRUE(legacy.add(svc, "qv-vnc-state", std::string("\xed\xa0\x80", 3)));  // a surrogate
    EXPECT_EQ(Keychain::get("qv-vnc-state"), std::nullopt);
    EXPECT_EQ(Keychain::get("never-written"), std::nullopt);
}

// Where the previous value lived, which store refuses new items, and what must be true after set.
struct WriteCase {
    const char* name;
    bool oldInDp, oldInLegacy, dpRefuses, legacyRefuses;
    const char* wantValue;   // what get returns afterwards
    bool wantDp, wantLegacy; // where the item lives afterwards
};

class KeychainWrite : public KeychainTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(KeychainWrite, NeverLosesTheValue) {
    const auto& c = GetParam();
    if (c.oldInDp) {
        ASSERT_TRUE(dp.add(svc, "zm-enrol-token", "old"));
    }
    if (c.oldInLegacy) {
        ASSERT_TRUE(legacy.add(svc, "zm-enrol-token", "old"));
    }
    dp.failAdd = c.dpRefuses;
    legacy.failAdd = c.legacyRefuses;

    Keychain::set("zm-enrol-token", "new");

    EXPECT_EQ(Keychain::get("zm-enrol-token"), c.wantValue);
    EXPECT_EQ(in(dp, "zm-enrol-token").has_value(), c.wantDp);
    EXPECT_EQ(in(legacy, "zm-enrol-token").has_value(), c.wantLegacy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeychainWrite,
    ::testing::Values(
        WriteCase{"Fresh", false, false, false, false, "new", true, false},
        WriteCase{"ReplaceDp", true, false, false, false, "new", true, false},
        WriteCase{"ReplaceBoth", true, true, false, false, "new", true, false},
        WriteCase{"ReplaceLegacyOnly", false, true, false, false, "new", true, false},
        WriteCase{"FreshDpRefuses", false, false, true, false, "new", false, true},
        WriteCase{"DpRefusesNewValueGoesToLegacy", true, false, true, false, "new", false, true},
        WriteCase{"BothRefuseOldInDpKept", true, false, true, true, "old", true, false},
        WriteCase{"BothRefuseOldInLegacyKept", false, true, true, true, "old", false, true},
        WriteCase{"DpRefusesOldInLegacyKept", false, true, true, false, "old", false, true},
        WriteCase{"LegacyRefusesDpStillReplaced", false, false, false, true, "new", true, false}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(KeychainTest, ConcurrentWritersLeaveOneWholeValue) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) Keychain::set("qv-vnc-state", "v" + std::to_string(t));
        });
    for (auto& th : threads) th.join();
    auto v = Keychain::get("qv-vnc-state");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ(dp.items().size() + legacy.items().size(), 1u);
}

} // namespace
