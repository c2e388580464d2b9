#include "webfilter/MacWebfilterProfile.h"

#include "main/Api.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Text.h"
#include "platform/Ui.h"
#include "platform/Utf8.h"
#include "webfilter/MacDnsProxy.h"
#include "webfilter/WebfilterLog.h"

#include <plist/plist.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace MacWebfilterProfile {
namespace {

constexpr double kPast = -1e300;

struct Shared {
    std::mutex lock;
    double trustedAt = kPast;  // when the trust check last ran
    bool trustedCache = false;
    bool checked = false;  // trustedCache holds an answer (a check ran, or a fix succeeded)
    std::function<void(double)> sleep;
    double fetchWait = 40;
};
Shared& shared() {
    static auto* s = new Shared;
    return *s;
}

void note(const std::string& text) { WebfilterLog::append(WebfilterLog::installLog, text); }

void pauseFor(double seconds) {
    std::function<void(double)> f;
    {
        std::lock_guard g(shared().lock);
        f = shared().sleep;
    }
    if (f)
        f(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void alert(const std::string& title, const std::string& message) {
    platform::dispatch().main().async([title, message] {
        platform::Alert a;
        a.message = title;
        a.informative = message;
        a.buttons = {"OK"};
        a.style = platform::AlertStyle::Informational;
        a.activation = platform::AlertActivation::RegularPolicy;
        platform::runAlert(a);
    });
}

void onMain(std::function<void()> onDone) {
    platform::dispatch().main().async([onDone] {
        if (onDone) onDone();
    });
}

std::string tempFolder() {
    const char* t = std::getenv("TMPDIR");
    std::string dir = t && *t ? t : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

enum class PayloadKind { cert, other, unreadable };

PayloadKind payloadKind(plist_t payload) {
    plist_t type = plist_dict_get_item(payload, "PayloadType");
    if (!type || plist_get_node_type(type) != PLIST_STRING) return PayloadKind::other;
    const auto s = platform::plistString(type);
    if (!s) return PayloadKind::unreadable;  // a NUL inside: not a profile macOS would take
    return *s == "com.apple.security.root" || *s == "com.apple.security.pem" || *s == "com.apple.security.pkcs1"
               ? PayloadKind::cert
               : PayloadKind::other;
}

// The certificate payloads' data in order; nothing when the profile is not a dictionary whose
// PayloadContent is an array of dictionaries.
std::optional<std::vector<std::string>> certPayloads(const std::string& profile) {
    if (profile.empty() || profile.size() > (16u << 20)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(profile.data(), static_cast<uint32_t>(profile.size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::vector<std::string>> out;
    plist_t content = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "PayloadContent") : nullptr;
    if (content && plist_get_node_type(content) == PLIST_ARRAY) {
        out.emplace();
        const uint32_t n = plist_array_get_size(content);
        for (uint32_t i = 0; i < n && out; ++i) {
            plist_t p = plist_array_get_item(content, i);
            if (plist_get_node_type(p) != PLIST_DICT) {
                out.reset();
                break;
            }
            const PayloadKind kind = payloadKind(p);
            if (kind == PayloadKind::unreadable) {
                out.reset();
                break;
            }
            if (kind != PayloadKind::cert) continue;
            plist_t data = plist_dict_get_item(p, "PayloadContent");
            if (!data || plist_get_node_type(data) != PLIST_DATA) continue;
            char* bytes = nullptr;
            uint64_t len = 0;
            plist_get_data_val(data, &bytes, &len);
            out->emplace_back(bytes ? std::string(bytes, len) : std::string());
            free(bytes);
        }
    }
    plist_free(root);
    return out;
}

std::string downloadsPath() { return platform::path("~/Downloads") + "/" + profileName; }

} // namespace

void setSleepForTests(std::function<void(double)> sleep) {
    std::lock_guard g(shared().lock);
    shared().sleep = std::move(sleep);
}

void setFetchWaitForTests(double seconds) {
    std::lock_guard g(shared().lock);
    shared().fetchWait = seconds;
}

void forgetTrust() {
    std::lock_guard g(shared().lock);
    shared().trustedAt = kPast;
}

namespace {

// The certificate was just trusted: the menu stops offering the fix at once, and the next
// caTrusted() still runs the real check.
void rememberTrusted() {
    std::lock_guard g(shared().lock);
    shared().trustedCache = true;
    shared().checked = true;
    shared().trustedAt = kPast;
}

} // namespace

bool caTrusted() {
    const double now = platform::clock().now();
    {
        std::lock_guard g(shared().lock);
        if (now - shared().trustedAt < 60) return shared().trustedCache;
        shared().trustedAt = now;
    }
    // The check runs outside the lock: two callers at once only cost an extra check.
    const bool ok = Shell::ok("/usr/bin/security dump-trust-settings -d 2>/dev/null | grep -q '" +
                              std::string(caCommonName) + "'");
    std::lock_guard g(shared().lock);
    shared().trustedCache = ok;
    shared().checked = true;
    return ok;
}

std::optional<bool> lastTrustCheck() {
    std::lock_guard g(shared().lock);
    if (!shared().checked) return std::nullopt;
    return shared().trustedCache;
}

Fetched fetchProfileXml() {
    auto key = Keychain::key();
    if (!key || key->empty()) return {std::nullopt, "Sign in to DA VEV first, then try again."};
    // Where every request to the provider's servers takes its address: none while the settings
    // that name the server have never been read.
    const std::string url = Api::address(profilePath);
    if (url.empty()) return {std::nullopt, "The settings cannot be read just now. Try again in a minute."};
    if (!platform::isValidUrl(url)) return {std::nullopt, "Bad server address '" + Config::server() + "'."};

    platform::HttpRequest rq;
    rq.method = "POST";
    rq.url = url;
    rq.headers = {{"Authorization", "Bearer " + *key},
                  {"User-Agent", "VA-DUR-Ori/" + std::string(Kind::version)},
                  {"Accept", "application/x-apple-aspen-config"},
                  {"Content-Type", "application/json"},
                  {"Cache-Control", "no-cache"}};
    rq.body = "{}";
    rq.hasBody = true;
    rq.timeout = 30;

    // The bearer key goes only to https, or to http on this machine, and never in a header
    // that could carry a line break; otherwise the request is not sent (no answer).
    const bool maySend = platform::isCredentialSafeUrl(url) && key->find_first_of("\r\n") == std::string::npos;
    platform::HttpResponse r;
    if (maySend) {
        double wait;
        {
            std::lock_guard g(shared().lock);
            wait = shared().fetchWait;
        }
        auto answer = platform::exchange(rq, wait);
        if (!answer) return {std::nullopt, "Timed out reaching the QV server."};
        r = std::move(*answer);
    }
    note("POST " + url + " -> HTTP " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) + " bytes");
    if (r.status == 200 && !r.body.empty()) return {r.body, ""};
    if (r.status == 404 && !r.body.empty() && platform::isValidUtf8(r.body)) return {std::nullopt, r.body};
    if (r.status != 0)
        return {std::nullopt, "The server returned HTTP " + std::to_string(r.status) + ". See ~/qv-webfilter-install.txt."};
    return {std::nullopt, "Could not reach the QV server."};
}

std::optional<std::string> extractCaDer(const std::string& profile) {
    auto certs = certPayloads(profile);
    if (!certs) return std::nullopt;
    for (const auto& der : *certs)
        if (!der.empty()) return der;
    return std::nullopt;
}

CertResult trustEmbeddedCa(const std::string& profile) {
    auto certs = certPayloads(profile);
    if (!certs) {
        note("CA trust: could not parse the profile — skipping");
        return {CertOutcome::failed, "The web-filter profile could not be read."};
    }
    if (certs->empty() || certs->front().empty()) {
        note("CA trust: no certificate payload in the profile (block-page CA not configured) — skipping");
        return {CertOutcome::noCa, ""};
    }
    const std::string file = tempFolder() + "/qv-filtering-ca-" + platform::crypto::uuid() + ".cer";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 || !platform::writeAll(fd, certs->front())) {
        const std::string why = fd < 0 ? std::string(strerror(errno)) : "the certificate could not be written";
        if (fd >= 0) {
            ::close(fd);
            ::unlink(file.c_str());
        }
        note("CA trust: could not write temp cert: " + why);
        return {CertOutcome::failed, "Could not prepare the certificate."};
    }
    ::close(fd);
    note("CA trust: setting trust (native macOS admin prompt)…");
    Shell::Result r = Shell::run("/usr/bin/security", {"add-trusted-cert", "-d", "-r", "trustRoot", "-k",
                                                      "/Library/Keychains/System.keychain", file},
                                 180);
    ::unlink(file.c_str());
    if (r.exit == 0) {
        note("CA trust: installed QV filtering CA as a trusted root (System keychain)");
        return {CertOutcome::trusted, ""};
    }
    const std::string m = platform::trimWhitespace(r.err.empty() ? r.out : r.err);
    note("CA trust: add-trusted-cert failed rc=" + std::to_string(r.exit) + " " + m);
    std::string lower = m;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (m.find("-128") != std::string::npos || lower.find("cancel") != std::string::npos)
        return {CertOutcome::cancelled, ""};
    return {CertOutcome::failed,
            m.empty() ? "macOS would not set the certificate trust (code " + std::to_string(r.exit) + ")." : m};
}

void downloadAndInstall(std::function<void()> onDone) {
    platform::dispatch().global().async([onDone] {
        note("downloadAndInstall: start");
        Fetched f = fetchProfileXml();
        if (!f.xml) {
            note("FAIL: " + f.reason);
            platform::notifyNow("Could not download the web filter profile", f.reason);
            return;
        }
        const std::string path = downloadsPath();
        platform::makeDirs(platform::path("~/Downloads"), 0755);
        if (!platform::writeFileAtomic(path, *f.xml, 0644)) {
            const std::string why = strerror(errno);
            note("FAIL: write to " + path + ": " + why);
            platform::notifyNow("Could not save the profile", why);
            return;
        }
        note("wrote " + std::to_string(f.xml->size()) + " bytes to " + path);
        if (trustEmbeddedCa(*f.xml).outcome == CertOutcome::trusted) rememberTrusted();
        platform::dispatch().main().async([path, onDone] {
            const bool opened = platform::ui().openURL("file://" + path);
            note(std::string("NSWorkspace.open returned ") + (opened ? "true" : "false"));
            if (onDone) onDone();
        });
    });
}

void trustCaOnly(std::function<void()> onDone) {
    platform::dispatch().global().async([onDone] {
        note("trustCaOnly: start");
        Fetched f = fetchProfileXml();
        if (!f.xml) {
            note("FAIL: " + f.reason);
            alert("Could not fix the certificate", f.reason);
            onMain(onDone);
            return;
        }
        const std::string fixed = "Blocked websites will now show the Quorvell block page instead of a certificate "
                                  "warning.";
        std::optional<std::string> der = MacDnsProxy::installed() ? extractCaDer(*f.xml) : std::nullopt;
        if (der) {
            // Root trusts only its own root-only copy, which the forwarder's route places
            // through the administrator prompt.
            note("trustCaOnly: handing the CA to the root daemon");
            MacDnsProxy::setCa(platform::crypto::base64Encode(*der));
            bool trusted = false;
            for (int i = 0; i < 8; ++i) {
                forgetTrust();
                if ((trusted = caTrusted())) break;
                pauseFor(1);
            }
            forgetTrust();
            if (trusted)
                alert("Block-page certificate fixed", fixed);
            else
                alert("Fixing the certificate…",
                      "The web filter is applying the certificate; it takes effect within a minute once the filter is "
                      "running. If blocked pages still show a warning after that, let IT know.");
        } else {
            CertResult r = trustEmbeddedCa(*f.xml);
            forgetTrust();
            if (r.outcome == CertOutcome::trusted) rememberTrusted();
            switch (r.outcome) {
            case CertOutcome::trusted: alert("Block-page certificate fixed", fixed); break;
            case CertOutcome::noCa:
                alert("Nothing to fix",
                      "Web filtering is on, and this Mac has no separate block-page certificate that needs trusting.");
                break;
            case CertOutcome::cancelled: break;
            case CertOutcome::failed:
                alert("Could not fix the certificate", "macOS did not apply the change.\n\n" + r.message +
                                                           "\n\nTry again and enter an administrator password at "
                                                           "the macOS prompt.");
                break;
            }
        }
        onMain(onDone);
    });
}

void handCaToDaemon() {
    Fetched f = fetchProfileXml();
    if (!f.xml) return;
    auto der = extractCaDer(*f.xml);
    if (!der) return;
    if (MacDnsProxy::setCa(platform::crypto::base64Encode(*der)))
        note("handCaToDaemon: CA handed to the root daemon to trust");
}

} // namespace MacWebfilterProfile
