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

// The new copy is written before the old one goes: it is parked in the second store while the
// shared item is replaced, and the parked copy goes once the shared one holds the new value.
void storeKey(const std::string& key) {
    auto& shared = platform::secretStore(platform::SecretTier::DataProtection);
    auto& parking = platform::secretStore(platform::SecretTier::Legacy);
    if (key.empty()) {
        shared.remove(keyService, keyAccount);
        parking.remove(keyService, keyAccount);
        return;
    }
    if (shared.find(keyService, keyAccount) == key) return;  // already in place
    parking.remove(keyService, keyAccount);
    const bool parked = parking.add(keyService, keyAccount, key);
    shared.remove(keyService, keyAccount);
    if (!shared.add(keyService, keyAccount, key)) {
        RemoteLog::write("drive: could not store the key in the shared keychain (-1) — QV Drive sign-in may not work");
        return;
    }
    if (parked) parking.remove(keyService, keyAccount);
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
