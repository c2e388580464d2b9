#pragma once
// The web-filter configuration profile that the RMM server makes for this Mac, and its
// block-page root certificate: download and hand the profile to the user, trust the
// certificate (through the forwarder's root-only route when the forwarder is installed, else
// with the `security` tool, for which macOS asks an administrator), and tell whether it is
// trusted.
//
// Threads: downloadAndInstall and trustCaOnly work on the global queue and report on the main
// queue; caTrusted runs the check (at most once a minute) on the RMM agent's queue and the fix's;
// lastTrustCheck, for the menu, only reads what the last check found. The cache is guarded.
#include <functional>
#include <optional>
#include <string>

namespace MacWebfilterProfile {

enum class CertOutcome { trusted, noCa, cancelled, failed };
struct CertResult {
    CertOutcome outcome = CertOutcome::failed;
    std::string message;  // failed only
};

inline constexpr const char* caCommonName = "QV Filtering Root CA";
inline constexpr const char* profileName = "QV-Web-Filtering.mobileconfig";
inline constexpr const char* profilePath = "/qvrmm/agent/webfilter-mac-profile";

void downloadAndInstall(std::function<void()> onDone);
void trustCaOnly(std::function<void()> onDone);
bool caTrusted();
// What the last check found (true after a successful fix); nothing before the first check.
// Never runs the check.
std::optional<bool> lastTrustCheck();
void handCaToDaemon();

struct Fetched {
    std::optional<std::string> xml;
    std::string reason;  // empty on success
};
Fetched fetchProfileXml();
std::optional<std::string> extractCaDer(const std::string& profile);
CertResult trustEmbeddedCa(const std::string& profile);
// Makes the next caTrusted() run the real check.
void forgetTrust();

// Tests: the pause between the trust checks of the certificate fix, and the fetch's wait.
void setSleepForTests(std::function<void(double seconds)> sleep);
void setFetchWaitForTests(double seconds);

} // namespace MacWebfilterProfile
