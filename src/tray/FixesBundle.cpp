// The support bundle: the Mac's system, network, health and crash details zipped onto the Desktop.
#include "tray/Fixes.h"

#include "main/Brand.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Ui.h"
#include "tray/AppController.h"

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace fixes {

namespace {

std::string localTime(double unixSeconds, const char* format) {
    const time_t t = time_t(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char* const kLabel = "Create a support bundle";

} // namespace

std::string bundleName(const std::string& host, double now) {
    std::string name = "QV-Diagnostics-" + (host.empty() ? std::string("Mac") : host) + "-" + localTime(now, "%Y%m%d-%H%M");
    // The name becomes a file name: a "/" would reach into another folder.
    for (char& c : name)
        if (c == ' ' || c == '/') c = '-';
    return name;
}

std::string healthText(const std::vector<HealthSnapshotFeature::Row>& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : "\n") + (r.label + ": " + r.value + " — " + r.detail);
    return out;
}

std::string crashesText(const std::vector<CrashReportsFeature::Entry>& entries) {
    if (entries.empty()) return "No crashes in the last 30 days.";
    std::string out;
    for (const auto& e : entries)
        out += (out.empty() ? "" : "\n") + (localTime(e.when, "%Y-%m-%d %H:%M") + "  " + e.kind + "  " + e.app);
    return out;
}

void Engine::addBundle() {
    Row r;
    r.action = "createSupportBundle";
    r.id = "support_bundle";
    r.label = kLabel;
    r.custom = [this] { supportBundle(); };
    rows_.push_back(std::move(r));
}

void Engine::supportBundle() {
    auto a = app();
    if (!a) return;
    if (!confirmFix("Create a support bundle? This gathers this Mac's system, network and health details (no passwords "
                    "or personal files) into a zip on your Desktop and opens a new ticket so you can attach it."))
        return;
    const std::string ticket = newTicketUrl();
    std::shared_ptr<HealthSnapshotFeature> health = a->features().healthSnapshot;
    std::shared_ptr<CrashReportsFeature> crashes = a->features().crashReports;
    auto self = shared_from_this();
    platform::dispatch().global().async([self, ticket, health, crashes] {
        const std::string name = bundleName(platform::systemInfo().computerName(), platform::clock().now());
        const std::string zip = platform::home() + "/Desktop/" + name + ".zip";
        Shell::Result zipped{-1, "", "no working folder", false};
        {
            // A private working folder (0700), gone on every path when this scope ends.
            platform::PrivateFolder work("qvbundle");
            if (work.ok()) {
                const std::string folder = work.path() + "/" + name;
                ::mkdir(folder.c_str(), 0700);
                auto write = [&](const char* file, const std::string& text) {
                    platform::writeFileAtomic(folder + "/" + file, text, 0600);
                };
                write("system.txt",
                      Shell::sh("/usr/sbin/system_profiler SPHardwareDataType SPSoftwareDataType SPStorageDataType "
                                "2>/dev/null",
                                60));
                write("network.txt", "== Interfaces ==\n" + Shell::sh("/sbin/ifconfig 2>/dev/null", 30) +
                                         "\n\n== DNS ==\n" + Shell::sh("/usr/sbin/scutil --dns 2>/dev/null", 30) +
                                         "\n\n== Routes ==\n" +
                                         Shell::sh("/usr/sbin/netstat -rn 2>/dev/null | /usr/bin/head -n 40", 30));
                write("health.txt", healthText(health->collect()));
                write("crashes.txt", crashesText(crashes->recent(40)));
                // ditto writes beside the zip; an older bundle of the same name is replaced only
                // by a finished one, in one step.
                const std::string partial = platform::home() + "/Desktop/." + name + ".zip.partial";
                ::unlink(partial.c_str());
                zipped = Shell::run("/usr/bin/ditto", {"-c", "-k", "--sequesterRsrc", "--keepParent", folder, partial},
                                    60);
                if (succeeded(zipped) && (!isFile(partial) || ::rename(partial.c_str(), zip.c_str()) != 0))
                    zipped = {-1, "", "the zip could not be put in place", false};
                ::unlink(partial.c_str());
            }
        }
        platform::dispatch().main().async([self, zipped, zip, name, ticket] {
            if (succeeded(zipped) && isFile(zip)) {
                Shell::run("/usr/bin/open", {"-R", zip}, 10);
                const bool opened =
                    Brand::on("tickets") && platform::isWebUrl(ticket) && platform::ui().openURL(ticket);
                std::string text = "Support bundle saved to your Desktop (" + name + ".zip).";
                if (opened) text += " A new ticket has opened — drag the zip into it.";
                self->finish("support_bundle", kLabel, text, "Saved " + name + ".zip to the Desktop.");
            } else {
                self->finish("support_bundle", kLabel,
                             "Couldn't create the support bundle. Please log a ticket and we'll collect what we need.",
                             "Failed to create the bundle.");
            }
        });
    });
}

} // namespace fixes
