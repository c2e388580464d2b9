#pragma once
// Runs the RMM service's jobs (scripts and built-in maintenance jobs) one at a time on the
// caller's queue, and answers every accepted job with exactly one result.
#include "main/Json.h"
#include "main/MacAdmin.h"
#include "main/Shell.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rmm {
class JobLink;
}

namespace Jobs {

// The check-in's hand-off for jobs and script signing: runs each job with Jobs::run and sets
// ScriptSig::enforce. For rmm::Handoffs::jobs.
std::shared_ptr<rmm::JobLink> link();

inline constexpr std::string_view screenshotMarker = "QVRMM:SCREENSHOT";
inline constexpr std::string_view filevaultMarker = "QVRMM:FILEVAULT-ESCROW";
inline constexpr std::string_view macUpdateMarker = "QVRMM:MACOS-UPDATE";

// Longest script output sent, in user-perceived characters.
inline constexpr size_t outputCap = 65000;

// What a job result is built from.
struct Outcome {
    int32_t exit = 0;
    std::string status;  // "done", "failed" or "timeout"
    std::string output;
    bool cut = false;  // the process's output reached us with a part left out
    bool operator==(const Outcome&) const = default;
};

// Runs one job of the check-in reply's "jobs" array to its end and posts its result.
// `key` is the tray key. Blocks the caller for the whole job; never throws.
void run(const JsonDict& job, const std::string& key);

// A process result as a job outcome.
Outcome finish(const Shell::Result& result, double timeout);

// Fetches the run-as credential for the job and runs `body` with zsh as that administrator.
Outcome runElevated(const std::string& body, int64_t jobId, const std::string& expectedUser,
                    const std::string& key, double timeout);

// Built-in jobs; each posts its own result.
void screenshot(int64_t id, const std::string& key);
void filevaultEscrow(const JsonDict& job, int64_t id, const std::string& key);
void macUpdate(const JsonDict& job, int64_t id, const std::string& key);

// true: the account has no SecureToken; false: it has one; nothing: unknown.
std::optional<bool> secureTokenDisabled(const std::string& user);

// ---- pieces shared by the runner and the built-in jobs (exposed for tests) ----

// The time-out of a job's "timeout" value: 10–3600 s.
double clampTimeout(int64_t requested);
// CR LF pairs become LF; lone CRs stay.
std::string normalise(const std::string& body);
// The output capped at outputCap characters, with "\n… [cut]" when cut; `cutBefore`: a part
// was already left out, which says the same.
std::string capOutput(const std::string& output, bool cutBefore = false);
// macOS refused the administrator credential.
bool credentialRejected(const std::string& stderrText);
// Posts {"job","exit","status","output"} to the result endpoint.
void postResult(int64_t id, const Outcome& outcome, const std::string& key);
// The credential property list handed to fdesetup on standard input.
std::string credentialPlist(const std::string& user, const std::string& password);
// The root text of the macOS-update job: softwareupdate reads the password from root's copy of
// the password file ("$QVCOPY"); the account arrives as "$2".
extern const char* const macUpdateCommand;
// The AppleScript of the macOS-update job (`osascript -e`), the password file handed over.
std::string macUpdateAppleScript(const MacAdmin::Handover& passwordFile);
// The AppleScript of a script run as an administrator (`osascript -e`): root's zsh runs root's own
// copy of the handed-over script.
std::string runAsAppleScript(const MacAdmin::Handover& script);

} // namespace Jobs
