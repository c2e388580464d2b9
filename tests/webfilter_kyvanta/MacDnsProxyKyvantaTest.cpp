// The second brand keeps the forwarder in its own folder, under its own launchd labels.
#include "webfilter/MacDnsProxy.h"

#include <gtest/gtest.h>

namespace {

TEST(DnsProxyKyvanta, FolderPropertyListsAndLabels) {
    EXPECT_EQ(MacDnsProxy::base(), "/Library/Application Support/Kyvanta/kydns");
    EXPECT_EQ(MacDnsProxy::statePath(), "/Library/Application Support/Kyvanta/kydns/state.json");
    EXPECT_EQ(MacDnsProxy::plistPath(), "/Library/LaunchDaemons/com.kyvanta.kydns.plist");
    EXPECT_EQ(MacDnsProxy::label(), "com.kyvanta.kydns");
    EXPECT_EQ(MacDnsProxy::guardPlistPath(), "/Library/LaunchDaemons/com.kyvanta.kydns-guard.plist");
    EXPECT_EQ(MacDnsProxy::guardLabel(), "com.kyvanta.kydns-guard");
    EXPECT_STREQ(MacDnsProxy::installMarker, "qvdns-v7");
    const std::string plist = MacDnsProxy::launchdPlist(MacDnsProxy::guardLabel(), "/Applications/K.app/Contents/MacOS/k",
                                                        "--dns-guard");
    EXPECT_NE(plist.find("<!-- qvdns-v7 -->"), std::string::npos);
    EXPECT_NE(plist.find("<key>Label</key><string>com.kyvanta.kydns-guard</string>"), std::string::npos);
    EXPECT_EQ(MacDnsProxy::agentExecutable(), "/Library/Application Support/Kyvanta/kydns/bin/kydns.app/Contents/MacOS/kydns");
    EXPECT_NE(MacDnsProxy::installScript("/Applications/K.app/Contents/MacOS/k", {}, "{}", "u")
                  .find("\"/Library/Application Support/Kyvanta\" \"$BASE\""),
              std::string::npos)
        << "the brand's own folder belongs to root";
}

} // namespace
