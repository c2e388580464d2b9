#include "main/Keychain.h"

#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

namespace {

using platform::SecretTier;

TEST(KeychainCustomerEdition, OwnServiceOnly) {
    PlatformSandbox sb;
    auto& dp = sb.secrets(SecretTier::DataProtection);
    auto& legacy = sb.secrets(SecretTier::Legacy);
    EXPECT_EQ(Keychain::service(), "com.quorvell.support");

    ASSERT_TRUE(dp.add("com.quorvell.psa", "qv-tray-key", "staff-key"));
    ASSERT_TRUE(legacy.add("com.kyvanta.app", "qv-tray-key", "kyvanta-key"));
    EXPECT_EQ(Keychain::key(), std::nullopt);

    Keychain::setKey("customer-key");
    EXPECT_EQ(Keychain::key(), "customer-key");
    auto items = dp.items();
    EXPECT_EQ(items.at({"com.quorvell.support", "qv-tray-key"}), "customer-key");
    EXPECT_EQ(items.at({"com.quorvell.psa", "qv-tray-key"}), "staff-key");  // other edition untouched
    EXPECT_EQ(legacy.items().size(), 1u);
}

} // namespace
