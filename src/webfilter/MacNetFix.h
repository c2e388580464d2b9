#pragma once
// The DNS and proxy check-and-fix: finds hand-set DNS servers, switched-on proxies and Chrome's
// own secure-DNS provider, any of which takes the Mac's lookups past the web filter, and puts
// them back to automatic. The check only reads; the network reset is one administrator prompt;
// the Chrome reset edits the user's own Chrome settings file. Blocking: call off the main thread.
#include <set>
#include <string>
#include <vector>

namespace MacNetFix {

struct Finding {
    std::string kind;     // "dns", "proxy" or "chrome"
    std::string service;  // the network service as networksetup lists it, or "Chrome"
    std::string detail;   // one sentence for the user
    bool operator==(const Finding&) const = default;
};

// Settings: the filter's two plain-DNS resolvers, 21 well-known public resolvers accepted as
// hand-set servers, and nine DNS-over-HTTPS hosts accepted in Chrome.
const std::set<std::string>& staticOurs();
const std::set<std::string>& knownPublic();
const std::vector<std::string>& staticDoh();

std::vector<std::string> services();
std::vector<Finding> check();
bool chromeRunning();
std::string resetChromeDns();
std::string resetNetwork(const std::vector<Finding>& findings);
// The reset's shell script (every service name quoted as one word).
std::string resetScript(const std::vector<Finding>& findings);
// "~/Library/Application Support/Google/Chrome/Local State" on this machine.
std::string chromeLocalState();

} // namespace MacNetFix
