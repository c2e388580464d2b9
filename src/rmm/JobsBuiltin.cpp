// The built-in jobs: screenshot, FileVault recovery-key rotation and escrow, macOS update.
#include "main/Api.h"
#include "main/Kind.h"
#include "main/Regex.h"
#include "platform/Text.h"
#include "rmm/Jobs.h"
#include "rmm/JobsSupport.h"

#include <functional>
#include <optional>
#include <sys/stat.h>

namespace Jobs {

using detail::trim;

namespace {

const char* const noSecureTokenAdmin = "[DO DUV] The stored admin \u2018";
const Outcome incomplete{-1, "failed", "[DO DUV] The admin credential for this job is incomplete."};

} // namespace

std::string credentialPlist(const std::string& user, const std::string& password) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>Username</key><string>" +
           platform::xmlEscape(user) + "</string><key>Password</key><string>" + platform::xmlEscape(password) +
           "</string></dict></plist>";
}

// The account is handed on only as a name, never as something softwareupdate reads as an option.
const char* const macUpdateCommand =
    "case \"$2\" in ''|-*) echo 'the admin account has no usable name' >&2; exit 1 ;; esac\n"
    "/usr/sbin/softwareupdate -i -a --agree-to-license --restart --user \"$2\" --stdinpass <\"$QVCOPY\" 2>&1\n";

std::string macUpdateAppleScript(const MacAdmin::Handover& passwordFile) {
    return MacAdmin::takeAndRunAppleScript(passwordFile, macUpdateCommand, "QVRA_FILE", "QVRA_USER", "QVRA_PASS",
                                           true, {"QV_RMM_JOB"});
}

std::optional<bool> secureTokenDisabled(const std::string& user) {
    const Shell::Result r =
        Shell::run("/usr/sbin/sysadminctl", {"-secureTokenStatus", user}, 20, std::nullopt,
                   std::map<std::string, std::string>{{"TERM", "dumb"}});
    std::string text = r.out + "\n" + r.err;
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (text.find("secure token is enabled") != std::string::npos) return false;
    if (text.find("secure token is disabled") != std::string::npos) return true;
    return std::nullopt;
}

void screenshot(int64_t id, const std::string& key) {
    // The picture may show private things: it waits in a folder only this user can enter.
    detail::JobFolder folder(id);
    const std::string file = folder.file("qvrmm-shot-" + std::to_string(id) + ".jpg");
    Outcome outcome;
    Shell::Result r;
    if (folder.ok()) {
        r = Shell::run("/usr/sbin/screencapture", {"-x", "-t", "jpg", file}, 30);
    } else {
        r.exit = -1;
    }
    struct stat st {};
    const bool present = folder.ok() && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const long long size = present ? static_cast<long long>(st.st_size) : 0;
    if (r.exit == 0 && present && size > 1000) {
        const std::string notice =
            "display notification \"Quorvell has taken a screenshot of this Mac's screen to help with your support "
            "request.\" with title \"" +
            std::string(Kind::appName) + "\"";
        (void)Shell::run("/usr/bin/osascript", {"-e", notice}, 10);
        const auto [uploaded, error] =
            Api::uploadSync("/qvrmm/agent/screenshot?job=" + std::to_string(id), file, key);
        if (uploaded) {
            outcome = {0, "done",
                       "Screenshot uploaded: " + std::to_string(size / 1024) +
                           " KB. It is under Screenshots on this Mac's page. If it shows only the desktop picture, "
                           "give " +
                           std::string(Kind::appName) +
                           " Screen Recording permission in System Settings \u2192 Privacy & Security."};
        } else {
            const std::string why = (error && !error->empty()) ? *error : "no answer from DA VEV";
            outcome = {1, "failed", "The screenshot was taken but could not be uploaded: " + why + "."};
        }
    } else {
        std::string why = trim(r.err);
        if (why.empty()) why = "screencapture failed";
        outcome = {1, "failed",
                   "Could not capture the screen: " + why + ". The Mac may be locked, or nobody is signed in."};
    }
    postResult(id, outcome, key);
}

// The run-as credential a built-in job needs, fetched for this job. Nothing when it could not be
// used; the job's failure result has then been posted.
std::optional<detail::Credential> adminCredential(int64_t id, const std::string& key, const std::string& purpose,
                                                  const std::function<std::string(const std::string&)>& noToken) {
    detail::Credential cred = detail::fetchCredential(id, key);
    if (!cred.obtained) {
        postResult(id, {-1, "failed", "[DO DUV] Could not fetch the admin credential to " + purpose + ": " + cred.reason + "."},
                   key);
        return std::nullopt;
    }
    if (cred.user.empty() || cred.password.empty()) {
        postResult(id, incomplete, key);
        return std::nullopt;
    }
    if (secureTokenDisabled(cred.user) == true) {
        postResult(id, {-1, "failed", noToken(cred.user)}, key);
        return std::nullopt;
    }
    return cred;
}

void filevaultEscrow(const JsonDict& job, int64_t id, const std::string& key) {
    const Shell::Result status = Shell::run("/usr/bin/fdesetup", {"status"}, 30);
    if (status.out.find("FileVault is On") == std::string::npos) {
        postResult(id, {0, "done", "[DO DUV] FileVault is not on for this Mac, so there is no recovery key to escrow."},
                   key);
        return;
    }
    if (!Json::obj(job, "runAs")) {
        postResult(id,
                   {-1, "failed",
                    "[DO DUV] Escrowing a FileVault key needs a stored admin credential (a SecureToken/FileVault-enabled "
                    "admin). Run this with a run-as credential selected."},
                   key);
        return;
    }
    const auto credential = adminCredential(id, key, "rotate the recovery key", [](const std::string& user) {
        return noSecureTokenAdmin + user +
               "\u2019 has no SecureToken on this Mac, so it cannot change FileVault (Apple Silicon). Give that "
               "account a SecureToken (sign in once at the FileVault login screen, or grant it with "
               "`sysadminctl -secureTokenOn`), then run this again.";
    });
    if (!credential) return;
    const detail::Credential& cred = *credential;
    // A property list cannot carry every character; a credential it would alter is not sent.
    if (!platform::xmlCanCarry(cred.user) || !platform::xmlCanCarry(cred.password)) {
        postResult(id, {-1, "failed", "[DO DUV] The stored admin credential holds characters that cannot be passed to "
                                      "FileVault."},
                   key);
        return;
    }
    const Shell::Result r = Shell::run("/usr/bin/fdesetup", {"changerecovery", "-personal", "-inputplist"}, 120,
                                       credentialPlist(cred.user, cred.password));
    const std::string joined = r.out + "\n" + r.err;
    const auto found = Regex::first("[A-Z0-9]{4,8}(-[A-Z0-9]{4,8}){2,}", joined, 0);
    if (!found || found->empty()) {
        postResult(id,
                   {r.exit, "failed",
                    "[DO DUV] The FileVault recovery key could not be rotated (the admin may not be SecureToken-enabled, "
                    "or the password was wrong).\n" +
                        trim(platform::graphemePrefix(joined, 400))},
                   key);
        return;
    }
    postResult(id,
               {0, "done",
                "QVKEY {\"keys\":[{\"method\":\"filevault\",\"volume\":\"/\",\"key_id\":\"personal\",\"key\":\"" + *found +
                    "\",\"status\":\"On\"}]}\nFileVault personal recovery key rotated and escrowed to DO DUV."},
               key);
}

void macUpdate(const JsonDict& job, int64_t id, const std::string& key) {
    if (!Json::obj(job, "runAs")) {
        postResult(id,
                   {-1, "failed",
                    "[DO DUV] Installing a macOS update needs a stored admin credential (a SecureToken / volume-owner "
                    "admin) \u2014 root alone cannot authorise it on Apple Silicon. Run this with a run-as credential "
                    "selected."},
                   key);
        return;
    }
    const auto credential = adminCredential(id, key, "install the update", [](const std::string& user) {
        return noSecureTokenAdmin + user +
               "\u2019 has no SecureToken on this Mac, so macOS will not let it authorise an OS install (Apple "
               "Silicon). Fix it one of two ways: give that account a SecureToken \u2014 sign in once as it at "
               "the FileVault login screen, or grant it from another SecureToken admin with `sysadminctl "
               "-secureTokenOn " +
               user +
               " -password <pw> -adminUser <tokenAdmin> -adminPassword <pw>` \u2014 or use the MDM \u201cUpdate "
               "macOS\u201d button, which needs no password or SecureToken.";
    });
    if (!credential) return;
    const detail::Credential& cred = *credential;

    Outcome outcome;
    {
        // The password file is created 0600 inside a 0700 folder and goes with the folder on every
        // path; softwareupdate reads root's own copy of it. The AppleScript is fixed text on the
        // command line: in a file, this user could rewrite what root runs.
        detail::JobFolder folder(id);
        const std::string pwName = "qvra-" + std::to_string(id) + "-" + detail::shortUuid();
        const auto handover = MacAdmin::handOver(folder, pwName, cred.password);
        if (!handover) {
            folder.remove();
            postResult(id, {-1, "failed", "[DO DUV] Could not prepare the update."}, key);
            return;
        }
        const std::map<std::string, std::string> env{{"QVRA_USER", cred.user},
                                                     {"QVRA_PASS", cred.password},
                                                     {"QVRA_FILE", handover->file},
                                                     {"QV_RMM_JOB", std::to_string(id)}};
        const Shell::Result r =
            MacAdmin::runAppleScript(macUpdateAppleScript(*handover), env, 3600, platform::OutputKeep::ends());
        folder.remove();  // before anything else: the password stays on disk no longer than needed
        if (r.exit != 0 && credentialRejected(r.err)) {
            outcome = {r.exit, "failed",
                       "[DO DUV] The stored admin credential was not accepted by this Mac (wrong password, or not a "
                       "SecureToken admin here).\n" +
                           trim(r.err)};
        } else {
            outcome = finish(r, 3600);
            if (outcome.output.empty())
                outcome.output = "macOS update requested. If a restart is needed, the Mac restarts to finish it.";
        }
    }
    postResult(id, outcome, key);
}

} // namespace Jobs
