// The security check with its FileVault offer, the quick security scan and the phishing report.
#include "tray/Fixes.h"

#include "main/Api.h"
#include "main/Brand.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "platform/Dispatch.h"
#include "platform/SystemInfo.h"
#include "platform/Ui.h"
#include "tray/AppController.h"

#include <algorithm>

namespace fixes {

namespace {

using State = SecureFixFeature::State;
using Item = SecureFixFeature::Item;

const char* const kSecureId = "secure_check";
const char* const kSecureLabel = "Ensure my computer is secure";
const char* const kFileVaultOnPrefix =
    "FileVault is on and encrypting in the background (a restart may be needed to finish).";

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

// The summary parts as the reports lead with them: "a; b. " (nothing when none).
std::string prefixOf(const std::vector<std::string>& parts) { return parts.empty() ? "" : join(parts, "; ") + ". "; }

// Blanks and tabs off both ends.
std::string trimBlanks(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Overwrites a secret before its memory is let go.
void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

} // namespace

void Engine::addSecurity() {
    Row check;
    check.action = "fixSecureCheck";
    check.id = kSecureId;
    check.label = kSecureLabel;
    check.custom = [this] { secureCheck(); };
    rows_.push_back(std::move(check));
    Row scan;
    scan.action = "quickSecurityScan";
    scan.id = "security_scan";
    scan.label = "Quick security check";
    scan.custom = [this] { quickScan(); };
    rows_.push_back(std::move(scan));
    Row phish;
    phish.action = "reportPhishAction";
    phish.custom = [this] { reportPhish(); };
    rows_.push_back(std::move(phish));
}

// ---- the security check ----------------------------------------------------------------------

void Engine::secureCheck() {
    auto a = app();
    if (!a) return;
    const std::string key = a->key().value_or("");
    std::shared_ptr<SecureFixFeature> secure = a->features().secureFix;
    auto self = shared_from_this();
    platform::dispatch().global().async([self, secure, key] {
        const auto exceptions = key.empty() ? std::vector<std::pair<std::string, std::string>>{} : secure->exceptions(key);
        auto items = secure->check(exceptions);
        platform::dispatch().main().async([self, items] { self->showSecureCheck(items); });
    });
}

void Engine::showSecureCheck(const std::vector<Item>& items) {
    auto a = app();
    if (!a) return;
    std::vector<Item> fixable;
    bool fileVaultOff = false;
    size_t problems = 0;
    std::vector<std::string> summary, lines;
    for (const auto& i : items) {
        const bool isFileVault = i.id == "filevault";
        switch (i.state) {
        case State::on: lines.push_back("✓ " + i.label + ": on"); break;
        case State::off:
            if (isFileVault) fileVaultOff = true;
            else fixable.push_back(i);
            lines.push_back("✗ " + i.label + ": " + i.detail + (isFileVault ? " (offered next)" : ""));
            break;
        case State::problem:
            ++problems;
            lines.push_back("✗ " + i.label + ": " + i.detail + ". " + i.stateText);
            break;
        case State::excepted:
            lines.push_back("– " + i.label + ": allowed off (exception: " +
                            (i.stateText.empty() ? std::string("set in DO DUV") : i.stateText) + ")");
            break;
        case State::unknown:
            // A reading that failed is neither on nor off: shown, never counted or fixed.
            lines.push_back("? " + i.label + ": " + i.detail);
            break;
        }
        if (i.state == State::excepted) summary.push_back(i.label + ": allowed off (" + i.stateText + ")");
        else if (i.state != State::on) summary.push_back(i.label + ": " + i.detail);
    }
    const size_t count = fixable.size() + (fileVaultOff ? 1 : 0) + problems;

    platform::Alert alert;
    alert.message = count == 0 ? "Your Mac’s protections are on"
                               : std::to_string(count) + " protection" + (count == 1 ? " is" : "s are") + " off";
    alert.informative = join(lines, "\n");
    if (!fixable.empty())
        alert.informative += "\n\nTurn them back on? macOS asks for an administrator’s password once. Web filtering is "
                             "not affected.";
    if (!fixable.empty()) alert.buttons = {"Turn them back on", "Cancel"};
    else if (fileVaultOff) alert.buttons = {"Turn on FileVault…", "Cancel"};
    else alert.buttons = {"Close"};
    if (problems > 0 && Brand::on("tickets")) alert.buttons.push_back("Log a ticket");
    const int answer = platform::runAlert(alert).button;
    const size_t index = size_t(answer - platform::alertFirstButton);
    const std::string chosen = index < alert.buttons.size() ? alert.buttons[index] : "Cancel";

    if (chosen == "Log a ticket") openNewTicket();
    if (chosen == "Turn them back on" || chosen == "Turn on FileVault…") {
        std::shared_ptr<SecureFixFeature> secure = a->features().secureFix;
        auto self = shared_from_this();
        platform::dispatch().global().async([self, secure, fixable, fileVaultOff, summary] {
            std::string text;
            if (!fixable.empty()) {
                const std::string r = secure->turnOn(fixable);
                if (r == "cancelled") text = "Settings left as they were (cancelled).";
                else if (!r.empty()) text = r;
                else {
                    std::vector<std::string> still;
                    for (const auto& i : secure->check({}))
                        if (i.state == State::off &&
                            std::any_of(fixable.begin(), fixable.end(), [&](const Item& f) { return f.id == i.id; }))
                            still.push_back(i.label);
                    std::vector<std::string> labels;
                    for (const auto& f : fixable) labels.push_back(f.label);
                    text = still.empty() ? "Turned back on: " + join(labels, ", ") + "."
                                         : "Some settings didn’t change (they may be set by your organisation’s "
                                           "management profile): " + join(still, ", ") + ".";
                }
            }
            platform::dispatch().main().async([self, text, fileVaultOff, summary] {
                auto a = self->app();
                if (!a) return;
                if (!text.empty()) a->notify("fix", std::string(Kind::appName), text, "", "");
                if (fileVaultOff) {
                    self->offerFileVault(summary, text);
                    return;
                }
                a->logSelfFix(kSecureId, kSecureLabel, prefixOf(summary) + text);
            });
        });
        return;
    }
    std::string result = summary.empty() ? "Every protection checked is on." : join(summary, "; ") + ".";
    if (count >= 1) result += " Left as it was.";
    a->logSelfFix(kSecureId, kSecureLabel, result);
}

void Engine::offerFileVault(const std::vector<std::string>& summary, const std::string& note) {
    auto a = app();
    if (!a) return;
    const std::string user = platform::systemInfo().userName();
    platform::Alert alert;
    alert.message = "Turn on FileVault?";
    alert.informative =
        "FileVault encrypts your Mac’s disk, so nobody can read your files if it is lost or stolen. It encrypts in the "
        "background while you work; a restart may be needed to finish.\n\nEnter your Mac password for “" +
        user +
        "”. It is used once by macOS to switch FileVault on and is not stored or sent anywhere. macOS then asks for an "
        "administrator’s password to allow the change. A recovery key is created and kept safely by Quorvell.";
    platform::AlertField field;
    field.kind = platform::AlertField::Kind::Secure;
    field.placeholder = "Your Mac password";
    field.width = 260;
    field.height = 24;
    field.focused = true;
    alert.fields = {field};
    alert.buttons = {"Turn on FileVault", "Not now"};
    platform::AlertAnswer answer = platform::runAlert(alert);
    auto password = std::make_shared<std::string>(answer.values.empty() ? "" : answer.values[0]);
    for (auto& v : answer.values) wipe(v);

    const std::string prefix = prefixOf(summary) + (note.empty() ? "" : note + " ");
    if (answer.button != platform::alertFirstButton || password->empty()) {
        wipe(*password);
        a->logSelfFix(kSecureId, kSecureLabel, prefix + "FileVault left off.");
        return;
    }
    const std::string key = a->key().value_or("");
    std::shared_ptr<SecureFixFeature> secure = a->features().secureFix;
    auto self = shared_from_this();
    platform::dispatch().global().async([self, secure, user, password, key, prefix] {
        const auto result = secure->enableFileVault(user, *password);
        wipe(*password);
        std::string message, recoveryKey;
        if (result.ok && !result.recoveryKey.empty()) {
            if (secure->escrow(result.recoveryKey, key)) {
                message = std::string(kFileVaultOnPrefix) + " Its recovery key is stored safely with Quorvell.";
            } else {
                message = std::string(kFileVaultOnPrefix) +
                          " The recovery key couldn’t be sent to Quorvell — write it down and keep it safe.";
                recoveryKey = result.recoveryKey;
            }
        } else if (result.ok) {
            message = std::string(kFileVaultOnPrefix) + " The recovery key wasn’t returned, so Quorvell will collect one.";
        } else {
            message = result.message == "cancelled" ? "FileVault left off (cancelled)." : result.message;
        }
        platform::dispatch().main().async([self, message, recoveryKey, prefix]() mutable {
            auto a = self->app();
            if (!a) return;
            if (!recoveryKey.empty()) {
                platform::Alert shown;
                shown.message = "Write down your FileVault recovery key";
                shown.informative = message + "\n\n" + recoveryKey +
                                    "\n\nYou need it if you forget your password. Keep it somewhere safe (not on this "
                                    "Mac), and tell Quorvell so they can store it.";
                shown.buttons = {"I’ve written it down"};
                platform::runAlert(shown);
                wipe(shown.informative);
                wipe(recoveryKey);
            } else {
                a->notify("fix", std::string(Kind::appName), message, "", "");
            }
            a->logSelfFix(kSecureId, kSecureLabel, prefix + message);
        });
    });
}

// ---- the quick scan --------------------------------------------------------------------------

void Engine::quickScan() {
    auto a = app();
    if (!a) return;
    std::shared_ptr<SecScanFeature> scan = a->features().secScan;
    auto self = shared_from_this();
    platform::dispatch().global().async([self, scan] {
        const auto checks = scan->run();
        std::vector<std::string> lines, bad;
        for (const auto& c : checks) {
            lines.push_back(std::string(c.good ? "✅ " : "⚠️ ") + c.name + ": " + c.value);
            if (!c.good) bad.push_back(c.name + ": " + c.value);
        }
        const std::string text = join(lines, "\n");
        const std::string headline =
            bad.empty() ? "All core protections are on. macOS also scans for malware continuously in the background."
                        : std::to_string(bad.size()) + " thing" + (bad.size() == 1 ? "" : "s") +
                              " to look at. macOS still scans for malware continuously in the background.";
        const std::string result = bad.empty() ? "All core protections on." : join(bad, "; ");
        // The report does not wait for the alert.
        platform::dispatch().main().async([self, result] {
            if (auto a = self->app()) a->logSelfFix("security_scan", "Quick security check", result);
        });
        platform::dispatch().main().async([headline, text] {
            platform::Alert alert;
            alert.message = "Quick security check";
            alert.informative = headline + "\n\n" + text;
            alert.buttons = {"Done", "Copy for support"};
            if (platform::runAlert(alert).button == platform::alertSecondButton)
                platform::ui().setPasteboardString("Security check (" + std::string(Kind::appName) + "):\n" + text);
        });
    });
}

// ---- the phishing report ---------------------------------------------------------------------

void Engine::reportPhish() {
    platform::Alert alert;
    alert.message = "Report a suspicious email";
    alert.informative = "Tell us about the email and we’ll check it. (If you can, use the Report Phishing button in "
                        "Outlook — it sends us more detail.)";
    // A vertical stack, 6 points apart, top down: label, field, label, field, label, field.
    alert.accessoryWidth = 320;
    alert.accessoryHeight = 150;
    double y = 0;
    auto add = [&](platform::AlertField::Kind kind, const std::string& text, const std::string& placeholder) {
        platform::AlertField f;
        f.kind = kind;
        f.text = kind == platform::AlertField::Kind::Label ? text : "";
        f.placeholder = placeholder;
        f.x = 0;
        f.y = y;
        f.width = 320;
        f.height = kind == platform::AlertField::Kind::Label ? 16 : 22;
        y += f.height + 6;
        alert.fields.push_back(f);
    };
    add(platform::AlertField::Kind::Label, "From", "");
    add(platform::AlertField::Kind::Text, "", "Who it’s from (sender address)");
    alert.fields.back().focused = true;
    add(platform::AlertField::Kind::Label, "Subject", "");
    add(platform::AlertField::Kind::Text, "", "Subject line");
    add(platform::AlertField::Kind::Label, "Note", "");
    add(platform::AlertField::Kind::Text, "", "What looks suspicious? (optional)");
    alert.buttons = {"Report it", "Cancel"};
    const auto answer = platform::runAlert(alert);
    if (answer.button != platform::alertFirstButton) return;
    auto value = [&](size_t i) { return i < answer.values.size() ? trimBlanks(answer.values[i]) : std::string(); };
    const std::string from = value(1), subject = value(3), note = value(5);
    if (from.empty() && subject.empty() && note.empty()) return;
    const JsonDict report = {{"from", from}, {"subject", subject}, {"note", note},
                             {"user", platform::systemInfo().userName()}};
    std::weak_ptr<FixHost> weak = app_;
    platform::dispatch().global().async([weak, report] {
        const auto key = Keychain::key();
        // Without a key the report cannot go: say so rather than drop it unseen.
        const int status = (key && !key->empty()) ? Api::postSync("/qvrmm/agent/report-phish", report, *key, 20).status : 0;
        const std::string body = status == 200 ? "Thanks — we’ve received your report and will take a look."
                                               : "Couldn’t send the report. Please try again, or log a ticket.";
        platform::dispatch().main().async([weak, body] {
            if (auto a = weak.lock()) a->notify("report-phish", std::string(Kind::appName), body, "", "");
        });
    });
}

} // namespace fixes
