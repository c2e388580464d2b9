#include "main/Keychain.h"

#include "main/Kind.h"
#include "platform/SecretStore.h"
#include "platform/Utf8.h"

#include <mutex>

namespace Keychain {
namespace {

using platform::SecretStore;
using platform::SecretTier;

SecretStore& dataProtection() { return platform::secretStore(SecretTier::DataProtection); }
SecretStore& legacy() { return platform::secretStore(SecretTier::Legacy); }

// The stores only add, find and remove, so a replacement is several steps; one lock keeps two
// writers in this process from interleaving them.
std::recursive_mutex& lock() {
    static std::recursive_mutex m;
    return m;
}

std::optional<std::string> readable(const std::optional<std::string>& data) {
    if (!data || !platform::isValidUtf8(*data)) return std::nullopt;
    return data;
}

} // namespace

std::string service() {
    if (Kind::isKyvanta) return "com.kyvanta.app";
    if (Kind::isCustomer) return "com.quorvell.support";
    return "com.quorvell.psa";
}

std::optional<std::string> get(const std::string& account) {
    std::lock_guard<std::recursive_mutex> g(lock());
    const std::string svc = service();
    if (auto text = readable(dataProtection().find(svc, account))) return text;
    if (auto text = readable(legacy().find(svc, account))) {
        set(account, *text);  // moves it to the data-protection store when that one takes it
        return text;
    }
    return std::nullopt;
}

// The old value is never removed before the new one is stored somewhere: a failed write keeps
// the previous value, and after a successful one the item lives in exactly one store.
void set(const std::string& account, const std::optional<std::string>& value) {
    std::lock_guard<std::recursive_mutex> g(lock());
    const std::string svc = service();
    SecretStore& dp = dataProtection();
    SecretStore& lg = legacy();

    if (!value || value->empty()) {
        dp.remove(svc, account);
        lg.remove(svc, account);
        return;
    }

    const bool inDp = dp.find(svc, account).has_value();
    const bool inLegacy = lg.find(svc, account).has_value();

    if (!inDp) {
        if (dp.add(svc, account, *value)) {
            if (inLegacy) lg.remove(svc, account);
            return;
        }
        // The data-protection store refuses writes. A legacy copy could only be replaced by
        // removing it first, with nowhere to keep the value meanwhile: leave it as it is.
        if (!inLegacy) lg.add(svc, account, *value);
        return;
    }

    // The data-protection store holds the old value. Any legacy copy is hidden behind it, so the
    // legacy store can take the new value first.
    if (inLegacy) lg.remove(svc, account);
    if (!lg.add(svc, account, *value)) return;  // nowhere to put the new value: keep the old one
    dp.remove(svc, account);
    if (dp.add(svc, account, *value)) lg.remove(svc, account);
    // Otherwise the new value lives in the legacy store alone.
}

std::optional<std::string> key() { return get("qv-tray-key"); }

void setKey(const std::optional<std::string>& key) { set("qv-tray-key", key); }

} // namespace Keychain
