// The fix engine, the maintenance and clean-up rows, the tool-window openers and the battery saver.
#include "tray/Fixes.h"

#include "main/Config.h"
#include "main/Json.h"
#include "main/Kind.h"
#include "main/MacAdmin.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Paths.h"
#include "platform/Ui.h"
#include "selfhelp/MacSpace.h"
#include "tray/AppController.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fixes {

const char* const kDeclined = "Left as it was — the administrator prompt was declined.";

bool succeeded(const Shell::Result& r) { return r.exit == 0 && !r.timedOut; }

std::string adminOutcome(const Shell::Result& r, const std::string& success, const std::string& failure) {
    if (succeeded(r)) return success;
    if (r.err.find("-128") != std::string::npos) return kDeclined;
    return failure;
}

Shell::Result shLine(const std::string& line, double timeout) { return Shell::run("/bin/sh", {"-c", line}, timeout); }

std::string temporaryDirectory() {
    const char* t = std::getenv("TMPDIR");
    std::string dir = (t && *t) ? t : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

namespace {

std::vector<std::string> entries(DIR* d) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    return names;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string setting(const char* key, const char* fallback) {
    auto v = platform::defaults().get(key);
    if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
    return fallback;
}

} // namespace

Cleared clearOldFiles(const std::string& folder, double cutoff) {
    Cleared c;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return c;
    for (const auto& name : entries(d)) {
        struct stat st {};
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        const double modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
        if (!(modified < cutoff)) continue;
        if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0) continue;
        ++c.count;
        c.bytes += int64_t(st.st_size);
    }
    ::closedir(d);
    return c;
}

std::string clearTempText(const Cleared& c) {
    if (c.count <= 0) return "There were no old temporary files to clear.";
    return "Cleared " + std::to_string(c.count) + " temporary item" + (c.count == 1 ? "" : "s") + " (about " +
           std::to_string(c.bytes / 1048576) + " MB).";
}

bool removeMatching(const std::string& folder, const std::string& needle) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    for (const auto& name : entries(d))
        if (lower(name).find(needle) != std::string::npos) platform::removeEntry(::dirfd(d), name);
    ::closedir(d);
    return true;
}

std::string timeServer() { return setting(kTimeServerKey, "time.apple.com"); }
std::string timeServerFallback() { return setting(kTimeServerFallbackKey, "time.euro.apple.com"); }
std::string dnsTimingHost() { return setting(kDnsHostKey, "www.apple.com"); }
std::string speedTestBase() { return setting(kSpeedBaseKey, "https://speed.cloudflare.com"); }

// ---- the engine ------------------------------------------------------------------------------

Engine::Engine() {
    addNetwork();
    addMaintenance();
    addCleanUp();
    addSecurity();
    addBundle();
    addOpeners();
}

void Engine::connect(std::weak_ptr<FixHost> host) { app_ = std::move(host); }

const Row* Engine::row(const std::string& action) const {
    for (const auto& r : rows_)
        if (r.action == action) return &r;
    return nullptr;
}

bool Engine::has(const std::string& action) const {
    using Tool = SelfHelpWindowsFeature::Tool;
    static const std::pair<const char*, Tool> kTools[] = {
        {"openNetworkOptimise", Tool::NetworkOptimise}, {"openAppCatalog", Tool::AppCatalog},
        {"openHealthSnapshot", Tool::HealthSnapshot},   {"openAppUpdates", Tool::AppUpdates},
        {"openStartupItems", Tool::StartupItems},       {"openFreeSpace", Tool::FreeSpace},
        {"openReachability", Tool::Reachability},       {"openCrashReports", Tool::CrashReports}};
    if (!row(action)) return false;
    for (const auto& [name, tool] : kTools)
        if (action == name) {
            auto a = app();
            return a && a->features().selfHelp->has(tool);
        }
    return true;
}

void Engine::run(const std::string& action) {
    const Row* r = row(action);
    if (!r) return;
    if (r->custom) {
        r->custom();
        return;
    }
    if (!r->confirm.empty() && !confirmFix(r->confirm)) return;
    Done done = doneFor(*r);
    if (r->onMain) {
        r->work(done);
        return;
    }
    auto self = shared_from_this();
    auto work = r->work;
    platform::dispatch().global().async([self, work, done] { work(done); });
}

bool Engine::confirmFix(const std::string& text) const {
    platform::Alert a;
    a.message = std::string(Kind::appName);
    a.informative = text;
    a.buttons = {"OK", "Cancel"};
    return platform::runAlert(a).button == platform::alertFirstButton;
}

void Engine::finish(const std::string& id, const std::string& label, const std::string& text,
                    const std::optional<std::string>& report) const {
    std::weak_ptr<FixHost> weak = app_;
    const std::string result = report.value_or(text);
    platform::dispatch().main().async([weak, id, label, text, result] {
        if (auto a = weak.lock()) {
            a->notify("fix", std::string(Kind::appName), text, "", "");
            a->logSelfFix(id, label, result);
        }
    });
}

Done Engine::doneFor(const Row& row) const {
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    std::string id = row.id, label = row.label;
    return [self, once, id, label](const std::string& text) {
        if (once->exchange(true)) return;
        self->finish(id, label, text);
    };
}

std::string Engine::newTicketUrl() const {
    auto a = app();
    std::string link = a ? a->statusLink("new") : std::string();
    if (!link.empty()) return link;
    return Config::server() + (Kind::isCustomer ? "/support/new" : "/admin/qvpsa/new");
}

void Engine::openNewTicket() const {
    if (auto a = app()) a->open(newTicketUrl());
}

// ---- maintenance -----------------------------------------------------------------------------

namespace {

// One administrator script; its texts.
std::function<void(Done)> adminWork(std::string script, double timeout, std::string success, std::string failure) {
    return [script, timeout, success, failure](Done done) {
        done(adminOutcome(MacAdmin::run(script, timeout), success, failure));
    };
}

std::string killallLine(const std::string& name) { return "/usr/bin/killall \"" + name + "\" 2>/dev/null"; }
std::string openLine(const std::string& app) { return "/usr/bin/open -a \"" + app + "\" 2>/dev/null"; }

std::string clockScript() {
    return "/usr/sbin/systemsetup -setusingnetworktime on >/dev/null 2>&1 || true\n"
           "/usr/bin/sntp -sS " + Shell::quote(timeServer()) + " >/dev/null 2>&1 || /usr/bin/sntp -sS " +
           Shell::quote(timeServerFallback()) + " >/dev/null 2>&1 || true\n";
}

constexpr const char* kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

} // namespace

Row Engine::restart(const std::string& action, const std::string& id, const std::string& label,
                    std::vector<std::string> kill, const std::string& open) {
    Row r;
    r.action = action;
    r.id = id;
    r.label = "Restart " + label;
    r.confirm = "Restart " + label + "? It will close and reopen — save your work first.";
    r.work = [label, kill, open](Done done) {
        // Quitting an application that is not running is fine: the outcome is not looked at.
        for (const auto& name : kill) shLine(killallLine(name));
        platform::dispatch().global().after(1.5, [label, open, done] {
            const bool reopened = succeeded(shLine(openLine(open)));
            done(reopened ? label + " is restarting." : "Couldn't reopen " + label + ".");
        });
    };
    return r;
}

void Engine::addMaintenance() {
    rows_.push_back({"fixSearch", "fix_search", "Rebuild the search index",
                     "Rebuild the Spotlight search index? Use this if search has stopped finding files or apps. It "
                     "re-indexes in the background and can take a little while. You'll be asked for an administrator "
                     "password.",
                     adminWork("/usr/bin/mdutil -E / >/dev/null 2>&1; /usr/bin/mdutil -i on / >/dev/null 2>&1; true\n",
                               60,
                               "Rebuilding the search index now. It re-indexes in the background — search will be "
                               "fully back to normal in a few minutes.",
                               "Couldn't rebuild the search index.")});
    rows_.push_back({"fixAudioCalls", "fix_audio_calls", "Fix audio / mic / camera for calls",
                     "Restart the Mac's audio and camera services? This fixes a mic, speaker or webcam that's stopped "
                     "working in calls. Close your call app first. You'll be asked for an administrator password.",
                     adminWork("/usr/bin/killall coreaudiod 2>/dev/null; /usr/bin/killall VDCAssistant 2>/dev/null; "
                               "/usr/bin/killall AppleCameraAssistant 2>/dev/null; /usr/bin/killall 'UVCAssistant' "
                               "2>/dev/null; true\n",
                               40,
                               "Restarted the audio and camera services. Reopen your call app and check your mic, "
                               "speaker and camera.",
                               "Couldn't restart the audio/camera services.")});
    rows_.push_back({"fixClock", "fix_clock", "Fix the clock (sync the time)", "", [](Done done) {
                         const std::string before = Shell::sh("/bin/date '+%H:%M:%S'");
                         const auto r = MacAdmin::run(clockScript(), 60);
                         const std::string after = Shell::sh("/bin/date '+%H:%M:%S'");
                         done(adminOutcome(r,
                                           "Clock synced to Apple's time servers (was " + before + ", now " + after +
                                               "). Automatic time is on.",
                                           "Couldn't sync the clock."));
                     }});
    rows_.push_back({"resetDockFinder", "reset_dock_finder", "Restart the Dock & Finder",
                     "Restart the Dock and Finder? The Dock and menu bar will blink for a second as they reload. Your "
                     "open apps and files are not affected.",
                     [](Done done) {
                         const bool dock = succeeded(Shell::run("/usr/bin/killall", {"Dock"}, 10));
                         const bool finder = succeeded(Shell::run("/usr/bin/killall", {"Finder"}, 10));
                         done(dock && finder ? "The Dock and Finder have been restarted."
                                             : "Couldn't restart the Dock and Finder.");
                     }});
    rows_.push_back({"resetLaunchServices", "reset_launch_services", "Fix 'Open With' (rebuild Launch Services)",
                     "Fix which apps open your files? This rebuilds the Mac's list of apps so the right one opens each "
                     "file and the “Open With” menu is tidy again. It's safe and takes a few seconds.",
                     [](Done done) {
                         const bool rebuilt = succeeded(Shell::run(
                             kLsregister,
                             {"-kill", "-r", "-domain", "local", "-domain", "system", "-domain", "user"}, 90));
                         Shell::run("/usr/bin/killall", {"Finder"}, 10);
                         done(rebuilt ? "Rebuilt the list of apps. The right app should now open each file, and the "
                                        "“Open With” menu is tidied up."
                                      : "Couldn't rebuild the list of apps.");
                     }});
    rows_.push_back({"resetOneDrive", "reset_onedrive", "Reset OneDrive",
                     "Reset OneDrive? This stops it, clears its cache and starts it again — the usual fix for sync "
                     "that's stuck. Your files in OneDrive are safe; it just re-checks them.",
                     [](Done done) {
                         // Quitting is expected to find OneDrive running or not: the outcome is not looked at.
                         Shell::sh("/usr/bin/osascript -e 'tell application \"OneDrive\" to quit' 2>/dev/null");
                         Shell::run("/usr/bin/killall", {"OneDrive"}, 10);
                         // Only below a real home folder; a missing caches folder has nothing to clear.
                         const std::string home = FreeSpace::usableHome();
                         if (!home.empty()) removeMatching(home + "/Library/Caches", "onedrive");
                         const bool reopened = succeeded(Shell::run("/usr/bin/open", {"-a", "OneDrive"}, 15));
                         if (home.empty()) done("Couldn't reset OneDrive — its cache couldn't be cleared.");
                         else if (!reopened) done("Couldn't reopen OneDrive after clearing its cache.");
                         else
                             done("OneDrive has been reset and reopened. Sign in if it asks, and give it a few "
                                  "minutes to re-check your files.");
                     }});
    rows_.push_back({"fixPrinters", "fix_printers", "Clear stuck print jobs",
                     "Clear any stuck print jobs? This cancels documents waiting in the print queue so new ones can "
                     "print. It won't remove your printers.",
                     [](Done done) {
                         const size_t n = Shell::lines("/usr/bin/lpstat -o 2>/dev/null").size();
                         const bool cancelled = succeeded(Shell::run("/usr/bin/cancel", {"-a"}, 30));
                         if (!cancelled) done("Couldn't clear the print queue.");
                         else if (n > 0)
                             done("Cleared " + std::to_string(n) + " stuck print job" + (n == 1 ? "" : "s") +
                                  ". Try printing again.");
                         else
                             done("No stuck jobs were waiting. If a printer still won't print, check it's on and "
                                  "connected, or ask us for help.");
                     }});
    rows_.push_back(restart("fixTeams", "restart_teams", "Microsoft Teams", {"MSTeams", "Microsoft Teams"},
                            "Microsoft Teams"));
    rows_.push_back(restart("fixOutlook", "restart_outlook", "Outlook", {"Microsoft Outlook"}, "Microsoft Outlook"));
    rows_.push_back(restart("fixOneDrive", "restart_onedrive", "OneDrive", {"OneDrive"}, "OneDrive"));
    Row finder{"fixFinder", "restart_finder", "Restart Finder", "", [](Done done) {
                   done(succeeded(shLine("/usr/bin/killall Finder 2>/dev/null", 30)) ? "Finder has been restarted."
                                                                                      : "Couldn't restart Finder.");
               }};
    finder.onMain = true;
    rows_.push_back(std::move(finder));
}

// ---- clean-up --------------------------------------------------------------------------------

void Engine::addCleanUp() {
    rows_.push_back({"fixClearTemp", "clear_temp", "Clear temporary files",
                     "Clear temporary files? This is safe and can free up disk space.", [](Done done) {
                         done(clearTempText(clearOldFiles(temporaryDirectory(), platform::clock().now() - 86400)));
                     }});
    rows_.push_back({"fixTrash", "empty_trash", "Empty the Trash",
                     "Empty the Trash? Items in it cannot be recovered afterwards.", [](Done done) {
                         const auto r = shLine(
                             "/usr/bin/osascript -e 'tell application \"Finder\" to empty trash' 2>/dev/null", 30);
                         done(succeeded(r) ? "The Trash has been emptied." : "Couldn't empty the Trash.");
                     }});
    rows_.push_back({"fixTeamsCache", "clear_teams_cache", "Fix Teams (clear cache)",
                     "Close Microsoft Teams, clear its cache and reopen it? This often fixes Teams not loading or "
                     "signing in. Your chats and files are safe.",
                     [](Done done) {
                         // Teams may well not be running: the quit's outcome is not looked at.
                         for (const char* name : {"MSTeams", "Microsoft Teams"}) shLine(killallLine(name));
                         platform::dispatch().global().after(1.5, [done] {
                             static const char* const kFolders[] = {
                                 "/Library/Application Support/Microsoft/Teams",
                                 "/Library/Group Containers/UBF8T346G9.com.microsoft.teams",
                                 "/Library/Containers/com.microsoft.teams2/Data/Library/Caches"};
                             const std::string home = FreeSpace::usableHome();
                             bool cleared = !home.empty();
                             if (cleared)
                                 for (const char* sub : kFolders)
                                     cleared = succeeded(shLine("/bin/rm -rf " + Shell::quote(home + sub) +
                                                                " 2>/dev/null")) && cleared;
                             const bool reopened = succeeded(shLine(openLine("Microsoft Teams")));
                             if (!cleared) done("Couldn't clear the Teams cache.");
                             else if (!reopened) done("Cleared the Teams cache, but couldn't reopen Teams.");
                             else done("Cleared the Teams cache and reopened Teams.");
                         });
                     }});
}

// ---- tool-window openers and the battery saver -----------------------------------------------

void Engine::addOpeners() {
    using Tool = SelfHelpWindowsFeature::Tool;
    static const std::pair<const char*, Tool> kOpeners[] = {
        {"openNetworkOptimise", Tool::NetworkOptimise}, {"openAppCatalog", Tool::AppCatalog},
        {"openHealthSnapshot", Tool::HealthSnapshot},   {"openAppUpdates", Tool::AppUpdates},
        {"openStartupItems", Tool::StartupItems},       {"openFreeSpace", Tool::FreeSpace},
        {"openReachability", Tool::Reachability},       {"openCrashReports", Tool::CrashReports}};
    for (const auto& [name, tool] : kOpeners) {
        Row r;
        r.action = name;
        const Tool t = tool;
        r.custom = [this, t] {
            if (auto a = app()) a->openTool(t);
        };
        rows_.push_back(std::move(r));
    }
    Row battery;
    battery.action = "toggleBatterySaver";
    battery.id = "battery_saver";
    battery.label = "Battery saver";
    battery.custom = [this] { toggleBatterySaver(); };
    rows_.push_back(std::move(battery));
}

void Engine::toggleBatterySaver() {
    auto a = app();
    if (!a) return;
    std::shared_ptr<BatterySaverFeature> saver = a->features().batterySaver;
    auto self = shared_from_this();
    platform::dispatch().global().async([self, saver] {
        // The opposite of what is in force now, read here rather than on the main thread.
        saver->refresh();
        const bool target = !saver->isOn();
        const auto [ok, cancelled] = saver->set(target);
        std::string text;
        if (ok && target)
            text = "Battery saver is on. Low Power Mode will save battery whenever you're unplugged. Turn it off here "
                   "any time.";
        else if (ok)
            text = "Battery saver is off. Your Mac runs at full performance on battery again.";
        else if (cancelled)
            text = kDeclined;
        else
            text = "Couldn't change Battery saver.";
        self->finish("battery_saver", "Battery saver", text);
    });
}

} // namespace fixes
