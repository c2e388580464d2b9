// The process's current platform implementations. Real ones are made on first use; tests
// install fakes before they start anything.
#include "platform/Clock.h"
#include "platform/CommandRunner.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/NotificationCenter.h"
#include "platform/SecretStore.h"
#include "platform/Slot.h"
#include "platform/SystemInfo.h"

namespace platform {
namespace {

struct DataProtectionTier;
struct LegacyTier;

} // namespace

Dispatch& dispatch() { return slotOf<Dispatch>().get(makeRealDispatch); }
std::shared_ptr<Dispatch> setDispatch(std::shared_ptr<Dispatch> d) { return slotOf<Dispatch>().set(std::move(d)); }

Clock& clock() { return slotOf<Clock>().get(makeRealClock); }
std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> c) { return slotOf<Clock>().set(std::move(c)); }

CommandRunner& commandRunner() { return slotOf<CommandRunner>().get(makeRealCommandRunner); }
std::shared_ptr<CommandRunner> setCommandRunner(std::shared_ptr<CommandRunner> r) {
    return slotOf<CommandRunner>().set(std::move(r));
}

HttpTransport& httpTransport() { return slotOf<HttpTransport>().get(makeCurlTransport); }
std::shared_ptr<HttpTransport> setHttpTransport(std::shared_ptr<HttpTransport> t) {
    return slotOf<HttpTransport>().set(std::move(t));
}

Defaults& defaults() {
    return slotOf<Defaults>().get([] { return makeFileDefaults("com.quorvell.agent"); });
}
std::shared_ptr<Defaults> setDefaults(std::shared_ptr<Defaults> d) { return slotOf<Defaults>().set(std::move(d)); }

SecretStore& secretStore(SecretTier tier) {
    if (tier == SecretTier::DataProtection)
        return slotOf<SecretStore, DataProtectionTier>().get([] { return makeFileSecretStore(SecretTier::DataProtection); });
    return slotOf<SecretStore, LegacyTier>().get([] { return makeFileSecretStore(SecretTier::Legacy); });
}
std::shared_ptr<SecretStore> setSecretStore(SecretTier tier, std::shared_ptr<SecretStore> s) {
    return tier == SecretTier::DataProtection ? slotOf<SecretStore, DataProtectionTier>().set(std::move(s))
                                              : slotOf<SecretStore, LegacyTier>().set(std::move(s));
}

NotificationCenter& notificationCenter() { return slotOf<NotificationCenter>().get(makeNotificationCenter); }
std::shared_ptr<NotificationCenter> setNotificationCenter(std::shared_ptr<NotificationCenter> n) {
    return slotOf<NotificationCenter>().set(std::move(n));
}

SystemInfo& systemInfo() { return slotOf<SystemInfo>().get(makeRealSystemInfo); }
std::shared_ptr<SystemInfo> setSystemInfo(std::shared_ptr<SystemInfo> s) { return slotOf<SystemInfo>().set(std::move(s)); }

} // namespace platform
