// No system-wide DNS-over-HTTPS setting exists here: every load fails, so nothing is changed.
#include "platform/DnsSettingsManager.h"

#include "platform/Slot.h"

#include <mutex>

namespace platform {
namespace {

class Unavailable : public DnsSettingsManager {
public:
    void loadFromPreferences(Completion done) override { fail(done); }
    void saveToPreferences(Completion done) override { fail(done); }
    void removeFromPreferences(Completion done) override { fail(done); }
    bool isEnabled() const override { return false; }
    std::optional<DnsSettings> dnsSettings() const override {
        std::lock_guard g(lock_);
        return settings_;
    }
    void setDnsSettings(std::optional<DnsSettings> s) override {
        std::lock_guard g(lock_);
        settings_ = std::move(s);
    }
    std::vector<std::string> onDemandRules() const override {
        std::lock_guard g(lock_);
        return rules_;
    }
    void setOnDemandRules(std::vector<std::string> r) override {
        std::lock_guard g(lock_);
        rules_ = std::move(r);
    }

private:
    static void fail(const Completion& done) {
        if (done) done(std::string("not available on this platform"));
    }
    mutable std::mutex lock_;
    std::optional<DnsSettings> settings_;
    std::vector<std::string> rules_;
};

} // namespace

DnsSettingsManager& dnsSettingsManager() {
    return slotOf<DnsSettingsManager>().get([] { return makeRealDnsSettingsManager(); });
}

std::shared_ptr<DnsSettingsManager> setDnsSettingsManager(std::shared_ptr<DnsSettingsManager> m) {
    return slotOf<DnsSettingsManager>().set(std::move(m));
}

std::shared_ptr<DnsSettingsManager> makeRealDnsSettingsManager() { return std::make_shared<Unavailable>(); }

} // namespace platform
