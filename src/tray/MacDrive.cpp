#include "tray/MacDrive.h"
#include "main/RemoteLog.h"
#include "platform/Defaults.h"
#include "platform/FileProvider.h"
#include "platform/SecretStore.h"

namespace MacDrive {
namespace {

int gLastOn = 2;

std::function<std::shared_ptr<platform::Defaults>(const std::string&)>& suiteOpener() {
    static std::function<std::shared_ptr<platform::Defaults>(const std::string&)> open =
        [](const std::string& name) { return platform::makeFileDefaults(name); };
    return open;
}

void ensureDomain() {
    platform::fileProviderDomains().add(domainId, domainName, [](const std::string& error) {
        RemoteLog::write(error.empty() ? "drive: Finder location added" : "drive: add domain failed — " + error);
    });
}

void removeDomain() {
    platform::fileProviderDomains().remove(domainId, domainName,
                                           [](const std::string&) { RemoteLog::write("drive: Finder location removed"); });
}

// The extension may read the item at any moment, so an existing key is replaced in place, never
// deleted first: the item holds the old key or the new one, and a failed save keeps the old.
void storeKey(const std::string& key) {
    auto& shared = platform::secretStore(platform::SecretTier::DataProtection);
    if (key.empty()) {
        shared.remove(keyService, keyAccount);
        return;
    }
    const auto current = shared.find(keyService, keyAccount);
    if (current == key) return;  // already in place
    // An unreadable item may still exist: when the add finds one, it is replaced.
    const bool stored = current ? shared.update(keyService, keyAccount, key)
                                : shared.add(keyService, keyAccount, key) || shared.update(keyService, keyAccount, key);
    if (!stored)
        RemoteLog::write("drive: could not store the key in the shared keychain (-1) — QV Drive sign-in may not work");
}

} // namespace

void apply(const std::optional<JsonDict>& drive, const std::string& trayKey) {
    bool on = false;
    std::string session;
    if (drive && drive->is_object()) {
        auto it = drive->find("on");
        on = it != drive->end() && it->is_boolean() && it->get<bool>();
        auto s = drive->find("session");
        if (s != drive->end() && s->is_string()) session = s->get<std::string>();
    }
    if (auto suite = suiteOpener()(appGroup)) {
        suite->set("drive.on", on);
        suite->set("drive.session_url", session);
        suite->remove("drive.tray_key");
        suite->synchronize();
    }
    storeKey(trayKey);
    const int now = on ? 1 : 0;
    if (gLastOn != 2 && gLastOn == now) return;
    gLastOn = now;
    if (on) ensureDomain();
    else removeDomain();
}

void signOut() { storeKey(""); }

int lastOn() { return gLastOn; }

void resetForTest() { gLastOn = 2; }

void setSuiteOpener(std::function<std::shared_ptr<platform::Defaults>(const std::string&)> open) {
    suiteOpener() = std::move(open);
}

} // namespace MacDrive
