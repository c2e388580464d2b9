// The drive hand-off: the shared suite, the shared key item and the Finder location.
#include "main/RemoteLog.h"
#include "platform/FileProvider.h"
#include "platform/Paths.h"
#include "support/CallLog.h"
#include "support/PlatformSandbox.h"
#include "tray/MacDrive.h"

#include <gtest/gtest.h>

namespace {

using platform::SecretTier;

struct RecordingDomains : platform::FileProviderDomains {
    qvtest::CallLog calls;
    std::string addError;
    void add(const std::string& id, const std::string& name, std::function<void(const std::string&)> done) override {
        calls.add("add " + id + " " + name);
        done(addError);
    }
    void remove(const std::string& id, const std::string& name, std::function<void(const std::string&)> done) override {
        calls.add("remove " + id + " " + name);
        done("no such domain");
    }
};

class Drive : public ::testing::Test {
protected:
    void SetUp() override {
        RemoteLog::resetForTests();
        MacDrive::resetForTest();
        platform::setFileProviderDomains(domains);
        MacDrive::setSuiteOpener([this](const std::string& name) -> std::shared_ptr<platform::Defaults> {
            opened = name;
            return suiteOpens ? suite : nullptr;
        });
    }
    void TearDown() override {
        platform::setFileProviderDomains(nullptr);
        MacDrive::setSuiteOpener([](const std::string& n) { return platform::makeFileDefaults(n); });
        MacDrive::resetForTest();
        RemoteLog::resetForTests();
    }
    std::string log() {
        std::string s;
        platform::readFile(RemoteLog::path(), s);
        return s;
    }
    std::optional<std::string> sharedKey() {
        return sb.secrets(SecretTier::DataProtection).find("qv-drive", "tray-key");
    }

    PlatformSandbox sb;
    std::shared_ptr<RecordingDomains> domains = std::make_shared<RecordingDomains>();
    std::shared_ptr<platform::MemoryDefaults> suite = std::make_shared<platform::MemoryDefaults>();
    bool suiteOpens = true;
    std::string opened;
};

TEST_F(Drive, SwitchAddsAndRemovesTheLocationOnChangesOnly) {
    const std::string add = "add qvdrive QV Drive", remove = "remove qvdrive QV Drive";
    // The first reply after launch removes the location even though none existed.
    MacDrive::apply(JsonDict{{"on", false}}, "k1");
    EXPECT_EQ(domains->calls.all(), std::vector<std::string>{remove});
    EXPECT_NE(log().find("drive: Finder location removed"), std::string::npos);
    MacDrive::apply(JsonDict{{"on", true}, {"session", "https://drive.example/s/1"}}, "k1");
    MacDrive::apply(JsonDict{{"on", true}}, "k1");
    MacDrive::apply(JsonDict{{"on", "yes"}}, "k1");  // not a Boolean: off
    EXPECT_EQ(domains->calls.all(), (std::vector<std::string>{remove, add, remove}));
    EXPECT_NE(log().find("drive: Finder location added"), std::string::npos);
    EXPECT_EQ(MacDrive::lastOn(), 0);
}

// This platform has no File Provider: its log and its terminal tell one story. Removing finds
// nothing there (removed, as the log says); adding fails with the reason, in the log only.
TEST_F(Drive, WithoutAFileProviderTheLogIsTheOnlyAndTrueAccount) {
    platform::setFileProviderDomains(nullptr);  // this platform's own
    ::testing::internal::CaptureStderr();
    MacDrive::apply(JsonDict{{"on", false}}, "k1");
    MacDrive::apply(JsonDict{{"on", true}}, "k1");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::string error = "unset";
    platform::fileProviderDomains().remove("qvdrive", "QV Drive", [&](const std::string& e) { error = e; });
    EXPECT_EQ(error, "");
    EXPECT_NE(log().find("drive: Finder location removed"), std::string::npos);
    EXPECT_NE(log().find("drive: add domain failed — File Provider is not available on this platform"), std::string::npos);
}

TEST_F(Drive, SuiteValuesFollowEveryReply) {
    suite->set("drive.tray_key", "old plain copy");
    MacDrive::apply(JsonDict{{"on", true}}, "k1");
    EXPECT_EQ(opened, "9QF2KX7TLM.com.quorvell.qvdrive");
    EXPECT_EQ(suite->get("drive.on"), true);
    EXPECT_EQ(suite->get("drive.session_url"), "");
    EXPECT_EQ(suite->get("drive.tray_key"), std::nullopt);
    EXPECT_EQ(domains->calls.all(), std::vector<std::string>{"add qvdrive QV Drive"});

    MacDrive::apply(std::nullopt, "k1");  // no drive block: off
    EXPECT_EQ(suite->get("drive.on"), false);
    EXPECT_EQ(suite->get("drive.session_url"), "");

    suiteOpens = false;  // the key and the domain are still handled
    MacDrive::apply(JsonDict{{"on", true}, {"session", "https://drive.example/s/2"}}, "k2");
    EXPECT_EQ(suite->get("drive.session_url"), "");
    EXPECT_EQ(sharedKey(), "k2");
    EXPECT_EQ(domains->calls.all().back(), "add qvdrive QV Drive");
}

TEST_F(Drive, SharedKeyIsReplacedAndGoesAtSignOut) {
    auto& legacy = sb.secrets(SecretTier::Legacy);
    MacDrive::apply(JsonDict{{"on", true}}, "k1");
    EXPECT_EQ(sharedKey(), "k1");
    MacDrive::apply(JsonDict{{"on", true}}, "k2");
    EXPECT_EQ(sharedKey(), "k2");
    MacDrive::signOut();
    EXPECT_EQ(sharedKey(), std::nullopt);
    MacDrive::apply(JsonDict{{"on", true}}, "");  // no key: the item stays deleted
    EXPECT_EQ(sharedKey(), std::nullopt);
    MacDrive::apply(JsonDict{{"on", true}}, "k3");  // a key again after sign-out
    EXPECT_EQ(sharedKey(), "k3");
    EXPECT_TRUE(legacy.items().empty()) << "the extension reads only the shared item";
}

// The shared item as the drive extension would find it after each change the tray makes.
struct WatchedStore : platform::MemorySecretStore {
    std::vector<std::optional<std::string>> seen;
    std::optional<std::string> now() const {
        const auto all = items();
        auto it = all.find({"qv-drive", "tray-key"});
        return it == all.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool add(const std::string& s, const std::string& a, const std::string& d) override {
        const bool ok = MemorySecretStore::add(s, a, d);
        seen.push_back(now());
        return ok;
    }
    bool remove(const std::string& s, const std::string& a) override {
        const bool ok = MemorySecretStore::remove(s, a);
        seen.push_back(now());
        return ok;
    }
    bool update(const std::string& s, const std::string& a, const std::string& d) override {
        const bool ok = MemorySecretStore::update(s, a, d);
        seen.push_back(now());
        return ok;
    }
};

TEST_F(Drive, SharedKeyHoldsTheOldOrTheNewKeyAtEveryMomentAndAFailedSaveKeepsTheOld) {
    // Installed over the sandbox's store; the sandbox puts the original back at its end.
    auto watched = std::make_shared<WatchedStore>();
    platform::setSecretStore(SecretTier::DataProtection, watched);
    MacDrive::apply(JsonDict{{"on", true}}, "k1");
    ASSERT_EQ(watched->now(), "k1");

    watched->seen.clear();
    MacDrive::apply(JsonDict{{"on", true}}, "k2");
    EXPECT_EQ(watched->now(), "k2");
    for (const auto& key : watched->seen) EXPECT_TRUE(key == "k1" || key == "k2") << key.value_or("(no item)");

    const std::string failed =
        "drive: could not store the key in the shared keychain (-1) — QV Drive sign-in may not work";
    EXPECT_EQ(log().find(failed), std::string::npos);
    watched->seen.clear();
    watched->failAdd = watched->failUpdate = true;
    MacDrive::apply(JsonDict{{"on", true}}, "k3");
    EXPECT_EQ(watched->now(), "k2") << "a failed save leaves the old key";
    for (const auto& key : watched->seen) EXPECT_EQ(key, "k2");
    EXPECT_NE(log().find(failed), std::string::npos);

    watched->failAdd = watched->failUpdate = false;
    MacDrive::apply(JsonDict{{"on", true}}, "k3");  // the next reply tries again
    EXPECT_EQ(watched->now(), "k3");

    watched->failFind = true;  // an item that cannot be read is replaced all the same
    MacDrive::apply(JsonDict{{"on", true}}, "k4");
    EXPECT_EQ(watched->now(), "k4");
}

} // namespace
