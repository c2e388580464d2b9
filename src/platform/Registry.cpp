// The process's current platform implementations. Real ones are made on first use; tests
// install fakes before they start anything.
#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "platform/SystemInfo.h"

#include <mutex>

namespace platform {
namespace {

std::recursive_mutex& registryLock() {
    static std::recursive_mutex m;
    return m;
}

template <typename T, typename Make>
T& current(std::shared_ptr<T>& slot, Make make) {
    std::lock_guard<std::recursive_mutex> g(registryLock());
    if (!slot) slot = make();
    return *slot;
}

template <typename T>
std::shared_ptr<T> replace(std::shared_ptr<T>& slot, std::shared_ptr<T> next) {
    std::lock_guard<std::recursive_mutex> g(registryLock());
    std::swap(slot, next);
    return next;
}

// Never destroyed: detached worker threads may still reach it while the process exits.
std::shared_ptr<Dispatch>& gDispatch = *new std::shared_ptr<Dispatch>();
std::shared_ptr<Clock>& gClock = *new std::shared_ptr<Clock>();
std::shared_ptr<CommandRunner>& gRunner = *new std::shared_ptr<CommandRunner>();
std::shared_ptr<HttpTransport>& gHttp = *new std::shared_ptr<HttpTransport>();
std::shared_ptr<Defaults>& gDefaults = *new std::shared_ptr<Defaults>();
std::shared_ptr<SecretStore>& gSecretsDP = *new std::shared_ptr<SecretStore>();
std::shared_ptr<SecretStore>& gSecretsLegacy = *new std::shared_ptr<SecretStore>();
std::shared_ptr<NotificationCenter>& gCenter = *new std::shared_ptr<NotificationCenter>();
std::shared_ptr<SystemInfo>& gSystem = *new std::shared_ptr<SystemInfo>();

} // namespace

Dispatch& dispatch() { return current(gDispatch, makeRealDispatch); }
std::shared_ptr<Dispatch> setDispatch(std::shared_ptr<Dispatch> d) { return replace(gDispatch, std::move(d)); }

Clock& clock() { return current(gClock, makeRealClock); }
std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> c) { return replace(gClock, std::move(c)); }

CommandRunner& commandRunner() { return current(gRunner, makeRealCommandRunner); }
std::shared_ptr<CommandRunner> setCommandRunner(std::shared_ptr<CommandRunner> r) {
    return replace(gRunner, std::move(r));
}

HttpTransport& httpTransport() { return current(gHttp, makeCurlTransport); }
std::shared_ptr<HttpTransport> setHttpTransport(std::shared_ptr<HttpTransport> t) {
    return replace(gHttp, std::move(t));
}

Defaults& defaults() {
    return current(gDefaults, [] { return makeFileDefaults("com.quorvell.agent"); });
}
std::shared_ptr<Defaults> setDefaults(std::shared_ptr<Defaults> d) { return replace(gDefaults, std::move(d)); }

SecretStore& secretStore(SecretTier tier) {
    if (tier == SecretTier::DataProtection)
        return current(gSecretsDP, [] { return makeFileSecretStore(SecretTier::DataProtection); });
    return current(gSecretsLegacy, [] { return makeFileSecretStore(SecretTier::Legacy); });
}
std::shared_ptr<SecretStore> setSecretStore(SecretTier tier, std::shared_ptr<SecretStore> s) {
    return tier == SecretTier::DataProtection ? replace(gSecretsDP, std::move(s))
                                              : replace(gSecretsLegacy, std::move(s));
}

NotificationCenter& notificationCenter() { return current(gCenter, makeNotificationCenter); }
std::shared_ptr<NotificationCenter> setNotificationCenter(std::shared_ptr<NotificationCenter> n) {
    return replace(gCenter, std::move(n));
}

SystemInfo& systemInfo() { return current(gSystem, makeRealSystemInfo); }
std::shared_ptr<SystemInfo> setSystemInfo(std::shared_ptr<SystemInfo> s) { return replace(gSystem, std::move(s)); }

} // namespace platform
