// The menu actions: the policy rows (web filter, public Wi-Fi, VPN, zero trust, admin rights,
// screen time, notice, permissions, check-in) and the windows, links, options, theme, About
// and quit. Work that blocks runs on the global queue and hops back to the main queue.
#include "tray/AppController.h"

#include "main/Api.h"
#include "main/Brand.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "main/Theme.h"
#include "platform/Defaults.h"
#include "platform/HttpTransport.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

#include <algorithm>

namespace {

// The reply's "error" text, or the fallback when there is none.
std::string errorOr(const std::optional<JsonDict>& reply, const std::string& fallback) {
    std::string e = reply ? Json::str(*reply, "error") : "";
    return e.empty() ? fallback : e;
}

std::optional<int64_t> integer(const nlohmann::json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
    return std::nullopt;
}

} // namespace

std::function<void()> AppController::menuRefresh() {
    std::weak_ptr<AppController> weak = weak_from_this();
    return [weak] {
        if (auto self = weak.lock()) self->rebuildMenu();
    };
}

std::string AppController::captivePortalPage() {
    // A plain-HTTP page that is never redirected to HTTPS, so the Wi-Fi's sign-in page can
    // intercept it. A setting, so a provider can point it elsewhere.
    auto v = platform::defaults().get(captivePageKey);
    if (v && v->is_string() && platform::isWebUrl(v->get<std::string>())) return v->get<std::string>();
    return "http://captive.apple.com/hotspot-detect.html";
}

// ---- web filter -----------------------------------------------------------------------------

void AppController::webfilterPauseAction(const nlohmann::json& represented) {
    features_.webfilter->pause(integer(represented).value_or(0), menuRefresh());
}

void AppController::webfilterResumeAction() { features_.webfilter->resume(menuRefresh()); }

void AppController::webfilterFixCertAction() { features_.webfilterProfile->trustCaOnly(menuRefresh()); }

void AppController::webfilterInstallAction() {
    if (!features_.rmm->needsDnsForwarder()) {
        features_.webfilterProfile->downloadAndInstall(menuRefresh());
        return;
    }
    std::shared_ptr<RmmFeature> rmm = features_.rmm;
    auto refresh = menuRefresh();
    platform::dispatch().global().async([rmm, refresh] {
        std::string message = rmm->installDnsForwarder();
        platform::dispatch().main().async([message, refresh] {
            if (!message.empty()) {
                platform::Alert a;
                a.message = "Web filtering";
                a.informative = message;
                platform::runAlert(a);
            }
            refresh();
        });
    });
}

// ---- public Wi-Fi ---------------------------------------------------------------------------

void AppController::captiveReenableAction() {
    // Not stored, the release runs to its end: filtering stays off until then.
    if (!features_.webfilter->cancelRelease()) Config::tellNotSaved();
    features_.rmm->checkinNow();
    rebuildMenu();
}

void AppController::joinPublicWifi() {
    std::shared_ptr<AppController> self = shared_from_this();
    platform::dispatch().global().async([self] {
        bool vpnPaused = self->features_.vpn->snoozeForPublicWifi();
        const bool filtered = self->features_.rmm->view().webfilterEnabled;
        // A release that could not be stored released nothing: filtering stays on.
        const bool released = filtered && self->features_.webfilter->release(5);
        auto done = [self, vpnPaused, filtered, released] {
            std::string body = "Opening the Wi-Fi sign-in page.";
            if (vpnPaused) body += " The VPN is paused while you sign in and comes back on its own.";
            if (released) body += " Web filtering turns itself back on automatically once you're online.";
            self->notify("captive-release", "Public Wi-Fi sign-in", body, "", "");
            if (filtered && !released) Config::tellNotSaved();
            self->open(captivePortalPage());
            self->rebuildMenu();
            if (released) {
                std::shared_ptr<RmmFeature> rmm = self->features_.rmm;
                platform::dispatch().main().after(305, [rmm] { rmm->checkinNow(); });
            }
        };
        // The release needs a moment to reach the system before the page loads.
        if (released)
            platform::dispatch().main().after(1.5, done);
        else
            platform::dispatch().main().async(done);
    });
}

// ---- VPN ------------------------------------------------------------------------------------

void AppController::runVpn(std::function<std::string(VpnFeature&)> work) {
    std::shared_ptr<AppController> self = shared_from_this();
    platform::dispatch().global().async([self, work] {
        std::string text = work(*self->features_.vpn);
        platform::dispatch().main().async([self, text] {
            if (!text.empty()) self->alert("VPN", text);
            self->rebuildMenu();
        });
    });
}

void AppController::vpnConnect() {
    runVpn([](VpnFeature& v) { return v.connect(); });
}

void AppController::vpnDisconnect() {
    runVpn([](VpnFeature& v) { return v.disconnect(); });
}

void AppController::vpnSnooze(const nlohmann::json& represented) {
    int minutes = static_cast<int>(integer(represented).value_or(60));
    runVpn([minutes](VpnFeature& v) { return v.snooze(minutes); });
}

// ---- zero trust and admin rights ------------------------------------------------------------

void AppController::ztPauseAction() {
    std::weak_ptr<AppController> weak = weak_from_this();
    std::shared_ptr<RmmFeature> rmm = features_.rmm;
    platform::dispatch().global().async([weak, rmm] {
        auto key = Keychain::key();
        if (!key || key->empty()) return;
        Api::Reply reply = Api::postSync("/qvrmm/agent/zt-pause", JsonDict::object(), *key, 20);
        platform::dispatch().main().async([weak, rmm, reply] {
            auto self = weak.lock();
            if (reply.status == 200) {
                if (self)
                    self->notify("zt-pause", "Security lockdown paused",
                                 "Application control is paused for an hour on this Mac. It comes back on automatically.",
                                 "", "");
                rmm->checkinNow();
                if (self) self->rebuildMenu();
            } else if (self) {
                self->notify("zt-pause-err", "Couldn't pause the lockdown",
                             errorOr(reply.json, "Please try again in a moment."), "", "");
            }
        });
    });
}

std::optional<std::string> AppController::askReason() {
    platform::Alert a;
    a.message = "Request admin rights";
    a.informative = "Briefly, what do you need to do? An engineer sees this and approves temporary admin on this Mac.";
    platform::AlertField field;
    field.width = 280;
    field.height = 24;
    field.focused = true;
    a.fields.push_back(field);
    a.buttons = {"Request", "Cancel"};
    platform::AlertAnswer answer;
    auto run = [&] { answer = platform::runAlert(a); };
    if (platform::dispatch().isMainThread())
        run();
    else
        platform::dispatch().main().sync(run);
    if (answer.button != platform::alertFirstButton) return std::nullopt;
    std::string text = answer.values.empty() ? "" : platform::trimWhitespace(answer.values[0]);
    return text.empty() ? std::string("(no reason given)") : text;
}

void AppController::requestAdminAction() {
    std::optional<std::string> reason = askReason();
    if (!reason) return;
    std::weak_ptr<AppController> weak = weak_from_this();
    std::shared_ptr<RmmFeature> rmm = features_.rmm;
    platform::dispatch().global().async([weak, rmm, reason = *reason] {
        auto key = Keychain::key();
        if (!key || key->empty()) {
            platform::dispatch().main().async([weak] {
                if (auto self = weak.lock())
                    self->notify("elevate-signin", "Sign in first", "Sign in to DA VEV before requesting admin rights.", "", "");
            });
            return;
        }
        JsonDict body = {{"source", "user"}, {"target_name", "Admin rights"}, {"reason", reason}};
        Api::Reply reply = Api::postSync("/qvrmm/agent/elevate-request", body, *key, 20);
        platform::dispatch().main().async([weak, rmm, reply] {
            auto self = weak.lock();
            if (reply.status != 200) {
                if (self)
                    self->notify("elevate-req-err", "Couldn't request admin rights",
                                 errorOr(reply.json, "Please try again in a moment."), "", "");
                return;
            }
            std::string state = reply.json ? Json::str(*reply.json, "state") : "";
            if (self) {
                if (state == "approved" || state == "granted")
                    self->notify("elevate-req", "Admin rights being set up",
                                 "Applying on this Mac now — you'll get a message when it's ready.", "", "");
                else
                    self->notify("elevate-req", "Admin rights requested",
                                 "We've asked Quorvell to approve it. You'll get a message here when it's decided.", "", "");
            }
            rmm->checkinNow();
            if (self) self->rebuildMenu();
        });
    });
}

// ---- screen time, notice, permissions, check-in ---------------------------------------------

void AppController::askMoreTimeAction() {
    platform::Alert a;
    a.message = "Ask for more time";
    a.informative = "Your request goes to whoever looks after screen time for this Mac. You will be told when they answer.";
    a.accessoryWidth = 300;
    a.accessoryHeight = 58;
    platform::AlertField minutes;
    minutes.kind = platform::AlertField::Kind::PopUp;
    minutes.choices = {"15 minutes", "30 minutes", "60 minutes"};
    minutes.selected = 1;
    minutes.x = 0;
    minutes.y = 32;
    minutes.width = 140;
    minutes.height = 26;
    platform::AlertField why;
    why.placeholder = "Why? (e.g. finishing homework)";
    why.width = 300;
    why.height = 24;
    why.focused = true;
    a.fields = {minutes, why};
    a.buttons = {"Ask", "Cancel"};
    platform::AlertAnswer answer = platform::runAlert(a);
    if (answer.button != platform::alertFirstButton) return;

    static const int choices[] = {15, 30, 60};
    int index = answer.selected.empty() ? 1 : std::clamp(answer.selected[0], 0, 2);
    std::string reason = answer.values.size() > 1 ? platform::trimWhitespace(answer.values[1]) : "";
    reason = platform::graphemePrefix(reason, 250);
    std::weak_ptr<AppController> weak = weak_from_this();
    features_.screenTime->askForMore(choices[index], reason, [weak](bool ok, const std::string& message) {
        if (auto self = weak.lock())
            self->notify("screentime-ask", ok ? "More time requested" : "Couldn’t ask for more time", message, "", "");
    });
}

void AppController::reviewConsentAction() { features_.consent->reviewNow(); }

void AppController::monitoringPermissionAction() { features_.shots->requestPermission(); }

void AppController::openRemotePermissions() { features_.permissions->present(std::nullopt); }

void AppController::openSgnHelp() { open(sgnHelpUrl()); }

void AppController::checkinNow() { features_.rmm->checkinNow(); }

// ---- windows --------------------------------------------------------------------------------

OverflowMenuProvider AppController::hamburger() {
    std::weak_ptr<AppController> weak = weak_from_this();
    return [weak] {
        auto self = weak.lock();
        return self ? self->overflowMenu() : platform::Menu{};
    };
}

void AppController::openAssistant() {
    if (!key_) return;
    std::weak_ptr<AppController> weak = weak_from_this();
    features_.conversations->openAssistant(
        *key_, assistantName, userName,
        [weak] {
            if (auto self = weak.lock()) self->openSecurityDetails();
        },
        hamburger());
}

void AppController::openTeamChat() {
    if (!key_) return;
    features_.conversations->openChat(*key_);
}

void AppController::openSecurityDetails() {
    if (!Brand::on("security_centre")) return;
    features_.rmm->checkinNow();
    platform::ui().setActivationPolicy(platform::ActivationPolicy::Regular);
    platform::ui().activate();
    // The computer's name as people see it, else its host name.
    auto& sys = platform::systemInfo();
    std::string computer = sys.computerName();
    if (computer.empty()) computer = sys.hostName();
    features_.securityCentre->open(userName, computer, hamburger());
}

// ---- links, options, theme ------------------------------------------------------------------

void AppController::openLink(const nlohmann::json& represented) {
    if (represented.is_string()) open(represented.get<std::string>());
}

void AppController::toggleOpenCalls() {
    if (!Config::setOpenCalls(!Config::openCalls())) Config::tellNotSaved();
    rebuildMenu();
}

void AppController::toggleOption(const nlohmann::json& represented) {
    if (!represented.is_string()) return;
    const std::string key = represented.get<std::string>();
    if (!Config::setOption(key, !Config::option(key))) Config::tellNotSaved();
    rebuildMenu();
}

void AppController::setTheme(const nlohmann::json& represented) {
    if (!represented.is_string()) return;
    auto mode = Theme::modeFromRaw(represented.get<std::string>());
    if (!mode) return;
    if (!Theme::set(*mode)) Config::tellNotSaved();
    rebuildMenu();
}

// ---- About and quit -------------------------------------------------------------------------

std::string AppController::aboutText() const {
    const std::string version(Kind::version);
    const std::string& build = bundleVersion;
    std::vector<std::string> lines = {
        "Version " + version + (!build.empty() && build != version ? "  (build " + build + ")" : ""),
        "",
        Brand::custom() ? Brand::company() : std::string("Quorvell Ltd"),
        Brand::custom() ? std::string() : std::string(QV_PROVIDER_SITE),
        "",
        "Server: " + Config::server(),
        "Signed in as: " + (key_ && !userName.empty() ? userName : std::string("not signed in")),
        "Installed: " + platform::executablePath(),
        "",
        "",
        Brand::fix(std::string(Kind::appName) +
                   " helps Quorvell look after this Mac: support tickets, calls, chat and remote monitoring."),
    };
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

void AppController::showAbout() {
    platform::Alert a;
    a.message = Brand::fix("About " + std::string(Kind::appName) + " Tray");
    a.informative = aboutText();
    a.style = platform::AlertStyle::Informational;
    a.buttons = {"OK"};
    a.activation = platform::AlertActivation::ActivateOnly;
    platform::runAlert(a);
}

void AppController::quit() { features_.trayLock->requestQuit(); }
