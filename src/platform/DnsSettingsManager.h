#pragma once
// The system-wide DNS configuration that this application saves (DNS-over-HTTPS settings and
// on-demand rules), with the enabled state that the user controls in the system's settings.
//
// Load, save and remove report through a completion, called once, on a thread the
// implementation chooses, with nothing on success or the error's description.
//
// Linux has no system-wide DNS-over-HTTPS setting (systemd-resolved offers DNS-over-TLS only):
// the real implementation fails every load with "not available on this platform" and saves
// nothing. Tests install FakeDnsSettingsManager (tests/support).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DnsSettings {
    bool overHttps = true;             // false: some other kind of DNS settings
    std::vector<std::string> servers;  // resolver addresses
    std::string serverUrl;             // the DNS-over-HTTPS URL
    bool operator==(const DnsSettings&) const = default;
};

class DnsSettingsManager {
public:
    using Completion = std::function<void(std::optional<std::string> error)>;
    virtual ~DnsSettingsManager() = default;
    virtual void loadFromPreferences(Completion done) = 0;
    virtual void saveToPreferences(Completion done) = 0;
    virtual void removeFromPreferences(Completion done) = 0;
    // As last loaded or saved: the user switched the saved setting on.
    virtual bool isEnabled() const = 0;
    virtual std::optional<DnsSettings> dnsSettings() const = 0;
    virtual void setDnsSettings(std::optional<DnsSettings> settings) = 0;
    virtual std::vector<std::string> onDemandRules() const = 0;
    virtual void setOnDemandRules(std::vector<std::string> rules) = 0;
};

// The application's shared manager.
DnsSettingsManager& dnsSettingsManager();
std::shared_ptr<DnsSettingsManager> setDnsSettingsManager(std::shared_ptr<DnsSettingsManager> m);
std::shared_ptr<DnsSettingsManager> makeRealDnsSettingsManager();

} // namespace platform
