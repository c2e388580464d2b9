// The job runner: signature check, dispatch of built-in jobs, scripts in zsh or PowerShell, and
// runs as an administrator with a credential fetched per job.
#include "rmm/Jobs.h"

#include "main/Api.h"
#include "main/MacAdmin.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "rmm/JobsSupport.h"
#include "rmm/ScriptSig.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace Jobs {
namespace detail {

std::string trim(const std::string& t) { return platform::trimWhitespace(t); }

Credential fetchCredential(int64_t jobId, const std::string& key) {
    Credential c;
    const Api::Reply reply = Api::postSync("/qvrmm/agent/runas", JsonDict{{"job", jobId}}, key, 30);
    if (reply.status == 200 && reply.json && Json::asBool(*reply.json, "ok")) {
        c.obtained = true;
        c.user = Json::str(*reply.json, "user");
        c.password = Json::str(*reply.json, "password");
    } else if (reply.json) {
        c.reason = Json::str(*reply.json, "error");
    } else if (reply.status != 0) {
        c.reason = "DA VEV answered " + std::to_string(reply.status);
    } else {
        c.reason = "no answer from DA VEV";
    }
    return c;
}

std::string shortUuid() { return platform::crypto::uuid().substr(0, 8); }

} // namespace detail

using detail::trim;

double clampTimeout(int64_t requested) {
    if (requested < 10) return 10;
    if (requested >= 3600) return 3600;
    return static_cast<double>(requested);
}

std::string normalise(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        out += body[i];
    }
    return out;
}

std::string capOutput(const std::string& output, bool cutBefore) {
    const std::string mark = "\n\u2026 [cut]";
    // A cluster is at least one byte: short output needs no count.
    if (output.size() <= outputCap || platform::graphemeCount(output) <= outputCap)
        return cutBefore ? output + mark : output;
    return platform::graphemePrefix(output, outputCap) + mark;
}

bool credentialRejected(const std::string& err) {
    if (err.find("-60007") != std::string::npos || err.find("(-128)") != std::string::npos) return true;
    std::string lower = err;
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return lower.find("authinvalid") != std::string::npos;
}

void postResult(int64_t id, const Outcome& o, const std::string& key) {
    const JsonDict body{{"job", id}, {"exit", o.exit}, {"status", o.status}, {"output", o.output}};
    (void)Api::postSync("/qvrmm/agent/result", body, key, 60);
}

Outcome finish(const Shell::Result& r, double timeout) {
    std::string output = r.out;
    if (!r.err.empty()) output += (r.out.empty() ? "" : "\n") + r.err;
    const bool cut = r.outDropped > 0 || r.errDropped > 0;
    if (r.timedOut) {
        output += "\n[DO DUV] Stopped after " + std::to_string(static_cast<long long>(timeout)) + " seconds.";
        return {-1, "timeout", output, cut};
    }
    return {r.exit, r.exit == 0 ? "done" : "failed", output, cut};
}

namespace {

const char* const pwshPaths[] = {"/usr/local/bin/pwsh", "/opt/homebrew/bin/pwsh",
                                 "/usr/local/microsoft/powershell/7/pwsh"};

std::string findPwsh() {
    for (const char* p : pwshPaths) {
        struct stat st {};
        if (::stat(platform::path(p).c_str(), &st) == 0) return p;
    }
    return {};
}

std::map<std::string, std::string> scriptEnvironment(int64_t id) {
    return {{"TERM", "dumb"}, {"QV_RMM_JOB", std::to_string(id)}};
}

const Outcome cannotWrite{-1, "failed", "[DO DUV] Could not write the script to disk."};

} // namespace

std::string runAsAppleScript(const MacAdmin::Handover& script) {
    return MacAdmin::takeAndRunAppleScript(script, "/bin/zsh -f \"$QVCOPY\"\n", "QVRA_SCRIPT", "QVRA_USER",
                                           "QVRA_PASS", false, {"QV_RMM_JOB"});
}

Outcome runElevated(const std::string& body, int64_t jobId, const std::string& expectedUser, const std::string& key,
                    double timeout) {
    const detail::Credential cred = detail::fetchCredential(jobId, key);
    if (!cred.obtained)
        return {-1, "failed",
                "[DO DUV] Could not fetch the admin credential to run this as an administrator: " + cred.reason + "."};
    if (cred.user.empty() || cred.password.empty())
        return {-1, "failed", "[DO DUV] The admin credential for this job is incomplete."};

    // A command line is readable by every local user while it runs, and technicians' scripts hold
    // secrets: the body waits in a 0600 file in this user's private folder. Root runs its own copy
    // of it, and only when the copy is what was written here: the user can change that file.
    detail::JobFolder folder(jobId);
    const std::string name = "qvra-" + std::to_string(jobId) + "-" + detail::shortUuid() + ".sh";
    const auto handover = MacAdmin::handOver(folder, name, body);
    if (!handover) return cannotWrite;
    // osascript gets only what its AppleScript reads; root's shell gets the job's number.
    const std::map<std::string, std::string> attributes{{"QVRA_USER", cred.user},
                                                        {"QVRA_PASS", cred.password},
                                                        {"QVRA_SCRIPT", handover->file},
                                                        {"QV_RMM_JOB", std::to_string(jobId)}};
    const Shell::Result r =
        MacAdmin::runAppleScript(runAsAppleScript(*handover), attributes, timeout, platform::OutputKeep::ends());
    folder.remove();
    if (r.exit != 0 && credentialRejected(r.err))
        return {r.exit, "failed",
                "[DO DUV] The stored admin credential \u201c" + expectedUser +
                    "\u201d was not accepted by this Mac (wrong password, or the account is not an administrator "
                    "here).\n" +
                    trim(r.err)};
    return finish(r, timeout);
}

namespace {

void runJob(const JsonDict& job, const std::string& key) {
    if (!job.is_object()) return;
    const int64_t id = Json::asInt(job, "id");
    const std::string language = Json::str(job, "language");
    const std::string body = Json::str(job, "body");
    const double timeout = clampTimeout(Json::asInt(job, "timeout"));

    if (id < 1) return;
    if (trim(body).empty()) return;

    const std::string script = normalise(body);
    const std::string trimmed = trim(script);

    if (trimmed == screenshotMarker) {
        screenshot(id, key);
        return;
    }
    if (!ScriptSig::verify(id, job, body, key)) return;
    if (trimmed == filevaultMarker) {
        filevaultEscrow(job, id, key);
        return;
    }
    if (trimmed == macUpdateMarker) {
        macUpdate(job, id, key);
        return;
    }

    Outcome outcome;
    // The script file lives in a folder of its own that only this user can enter, and goes with it.
    std::optional<detail::JobFolder> folder;
    const auto runAs = Json::obj(job, "runAs");
    if (language == "shell" && runAs) {
        outcome = runElevated(script, id, Json::str(*runAs, "user"), key, timeout);
    } else if (language == "shell") {
        folder.emplace(id);
        const std::string name = "qvrmm-" + std::to_string(id) + "-" + detail::shortUuid() + ".sh";
        if (!folder->write(name, script)) {
            outcome = cannotWrite;
        } else {
            outcome = finish(Shell::run("/bin/zsh", {"-f", folder->file(name)}, timeout, std::nullopt,
                                        scriptEnvironment(id), platform::OutputKeep::ends()),
                             timeout);
        }
    } else if (language == "powershell") {
        const std::string pwsh = findPwsh();
        if (pwsh.empty()) {
            outcome = {-1, "failed",
                       "[DO DUV] PowerShell is not installed on this Mac. Write it as a Shell (macOS / Linux) script, "
                       "or install PowerShell 7."};
        } else {
            folder.emplace(id);
            const std::string name = "qvrmm-" + std::to_string(id) + "-" + detail::shortUuid() + ".ps1";
            if (!folder->write(name, script)) {
                outcome = cannotWrite;
            } else {
                outcome = finish(Shell::run(pwsh, {"-NoProfile", "-NonInteractive", "-File", folder->file(name)}, timeout,
                                            std::nullopt, std::nullopt, platform::OutputKeep::ends()),
                                 timeout);
            }
        }
    } else {
        outcome = {-1, "failed",
                   "[DO DUV] " + language + " scripts do not run on a Mac. Write it as a Shell (macOS / Linux) script."};
    }

    outcome.output = capOutput(outcome.output, outcome.cut);
    postResult(id, outcome, key);
    if (folder) folder->remove();
}

} // namespace

void run(const JsonDict& job, const std::string& key) {
    // One bad job must not take the check-in down with it.
    try {
        runJob(job, key);
    } catch (...) {
    }
}

} // namespace Jobs
