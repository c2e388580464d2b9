#include "selfhelp/MacTools.h"

#include "inventory/MacFacts.h"
#include "main/Kind.h"
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "selfhelp/Strings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace selfhelp;
using platform::Font;
using platform::FontWeight;
using platform::SystemColor;

namespace {

constexpr double kGB = 1073741824.0;

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// The whole text as a decimal number ("12.5", "-3"); nothing for anything else.
std::optional<double> parseDecimal(const std::string& s) {
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<int64_t> digitsOf(const std::string& s) {
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d += c;
    if (d.empty()) return std::nullopt;
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v;
}

} // namespace

// ---- HealthSnapshot -----------------------------------------------------------------------------

namespace HealthSnapshot {

std::optional<Row> loadRow(std::optional<int64_t> coresRead, const std::string& loadavg) {
    const int64_t cores = (!coresRead || *coresRead < 2) ? 1 : *coresRead;
    std::string text;
    for (char c : loadavg)
        if (c != '{' && c != '}') text += c;
    std::vector<double> loads;
    for (const auto& piece : splitDropEmpty(text, ' '))
        if (auto v = parseDecimal(trimBlanks(piece))) loads.push_back(*v);
    if (loads.empty()) return std::nullopt;
    const double perCore = loads[0] / double(cores);
    Row r;
    r.label = "Processor load";
    r.value = format("%.2f", loads[0]) + " (over " + std::to_string(cores) + " cores)";
    r.detail = perCore > 1.0 ? "The Mac is working hard right now." : "Comfortable headroom.";
    r.warn = perCore > 1.5;
    return r;
}

namespace {
int64_t pages(const std::string& vmStat, const std::string& key) {
    for (const auto& line : nonEmptyLines(vmStat))
        if (contains(line, key)) return digitsOf(line).value_or(0);
    return 0;
}
} // namespace

std::optional<Row> memoryRow(std::optional<int64_t> total, std::optional<int64_t> pageSize, const std::string& vmStat,
                             std::optional<int64_t> freePercent) {
    if (!total) return std::nullopt;
    const double page = double(pageSize.value_or(4096));
    const double freePages = double(pages(vmStat, "Pages free:")) + double(pages(vmStat, "Pages speculative:"));
    double used = double(*total) - freePages * page;
    if (used < 0) used = 0;
    const double denominator = *total < 2 ? 1.0 : double(*total);
    const int64_t share = int64_t(used / denominator * 100);
    Row r;
    r.label = "Memory";
    r.value = format("%.1f", used / kGB) + " of " + format("%.1f", double(*total) / kGB) + " GB used (" +
              std::to_string(share) + "%)";
    if (!freePercent)
        r.detail = "Normal.";
    else if (*freePercent < 10)
        r.detail = "Under pressure — close some apps.";
    else if (*freePercent < 20)
        r.detail = "Getting busy.";
    else
        r.detail = "Plenty free.";
    r.warn = share > 89;
    return r;
}

std::optional<Row> diskRow(std::optional<double> sizeBytes, std::optional<double> freeBytes) {
    if (!sizeBytes || !(*sizeBytes > 0)) return std::nullopt;
    const double free = freeBytes.value_or(0);
    const int64_t share = int64_t(free / *sizeBytes * 100);
    Row r;
    r.label = "Startup disk";
    r.value = format("%.1f", free / kGB) + " GB free of " + format("%.1f", *sizeBytes / kGB) + " GB (" +
              std::to_string(share) + "%)";
    r.detail = share < 10 ? "Running low — a clear-up would help." : "Plenty of room.";
    r.warn = share < 10;
    return r;
}

std::optional<Row> uptimeRow(const std::string& boottime, int64_t now) {
    const size_t at = boottime.find("sec = ");
    if (at == std::string::npos) return std::nullopt;
    size_t i = at + 6, j = i;
    while (j < boottime.size() && boottime[j] >= '0' && boottime[j] <= '9') ++j;
    if (j == i) return std::nullopt;
    int64_t boot = 0;
    const auto [p, ec] = std::from_chars(boottime.data() + i, boottime.data() + j, boot);
    if (ec != std::errc()) return std::nullopt;
    int64_t up = now - boot;
    if (up < 1) up = 0;
    const int64_t days = up / 86400, hours = (up % 86400) / 3600, minutes = (up % 3600) / 60;
    Row r;
    r.label = "Up since last restart";
    if (up >= 86400)
        r.value = std::to_string(days) + " day" + (up < 172800 ? "" : "s") + ", " + std::to_string(hours) + " hr";
    else if (up >= 3600)
        r.value = std::to_string(hours) + " hr " + std::to_string(minutes) + " min";
    else
        r.value = std::to_string(minutes) + " min";
    r.detail = up >= 604800 ? "A restart often clears up slowness." : "Recently restarted.";
    r.warn = up >= 1209600;
    return r;
}

std::optional<Row> batteryRow(const std::string& batt, const std::string& condition) {
    if (!contains(batt, "InternalBattery")) return std::nullopt;
    std::string charge = "—";
    const size_t pct = batt.find('%');
    if (pct != std::string::npos) {
        size_t b = pct;
        while (b > 0 && batt[b - 1] >= '0' && batt[b - 1] <= '9') --b;
        charge = batt.substr(b, pct - b) + "%";
    }
    const std::string state =
        contains(batt, "discharging") ? "on battery" : contains(batt, "charged") ? "charged" : "charging";
    const std::string cond = trim(condition);
    Row r;
    r.label = "Battery";
    r.value = charge + ", " + state;
    r.detail = cond.empty() ? "" : "Health: " + cond;
    r.warn = !cond.empty() && lower(cond) != "normal";
    return r;
}

std::string topProcesses(const std::string& ps, bool byCPU) {
    std::vector<std::string> entries;
    const auto lines = nonEmptyLines(ps);
    for (size_t n = 1; n < lines.size() && entries.size() < 3; ++n) {
        const std::string& line = lines[n];
        // At most three pieces split on blanks; the third keeps its own blanks.
        std::vector<std::string> pieces;
        size_t i = 0;
        while (pieces.size() < 3) {
            i = line.find_first_not_of(" \t", i);
            if (i == std::string::npos) break;
            if (pieces.size() == 2) {
                pieces.push_back(line.substr(i));
                break;
            }
            size_t e = line.find_first_of(" \t", i);
            if (e == std::string::npos) e = line.size();
            pieces.push_back(line.substr(i, e - i));
            i = e;
        }
        if (pieces.size() != 3) continue;
        const double cpu = parseDecimal(pieces[0]).value_or(0);
        const double gb = parseDecimal(pieces[1]).value_or(0) / 1024 / 1024;
        const size_t slash = pieces[2].rfind('/');
        const std::string name = slash == std::string::npos ? pieces[2] : pieces[2].substr(slash + 1);
        if (startsWith(name, "com.") || startsWith(name, "-")) continue;
        entries.push_back(name + " (" + (byCPU ? format("%.0f", cpu) + "%" : format("%.1f", gb) + " GB") + ")");
    }
    return join(entries, ", ");
}

std::vector<Row> collect() {
    std::vector<Row> rows;
    if (auto r = loadRow(Shell::asInt("/usr/sbin/sysctl -n hw.ncpu"), Shell::sh("/usr/sbin/sysctl -n vm.loadavg")))
        rows.push_back(*r);
    if (auto total = Shell::asInt("/usr/sbin/sysctl -n hw.memsize")) {
        const auto pageSize = Shell::asInt("/usr/sbin/sysctl -n hw.pagesize");
        const std::string vm = Shell::sh("/usr/bin/vm_stat");
        const auto freePct = Shell::asInt(
            "/usr/bin/memory_pressure 2>/dev/null | /usr/bin/awk -F: '/percentage/ {gsub(/[^0-9]/,\"\",$2); print $2}'");
        if (auto r = memoryRow(total, pageSize, vm, freePct)) rows.push_back(*r);
    }
    if (auto vol = MacFacts::system().startupVolume())
        if (auto r = diskRow(vol->totalBytes, vol->availableBytes)) rows.push_back(*r);
    if (auto r = uptimeRow(Shell::sh("/usr/sbin/sysctl -n kern.boottime"), int64_t(platform::clock().now())))
        rows.push_back(*r);
    const std::string batt = Shell::sh("/usr/bin/pmset -g batt");
    if (contains(batt, "InternalBattery")) {
        const std::string condition = Shell::sh(
            "/usr/sbin/system_profiler SPPowerDataType 2>/dev/null | /usr/bin/awk -F: '/Condition/ {gsub(/^ +/,\"\",$2); "
            "print $2; exit}'");
        if (auto r = batteryRow(batt, condition)) rows.push_back(*r);
    }
    const std::string cpu = topProcesses(Shell::sh("/bin/ps -axo pcpu,rss,comm -r 2>/dev/null | /usr/bin/head -n 6"), true);
    if (!cpu.empty()) rows.push_back({"Using the most CPU", cpu, "The busiest apps right now.", false});
    const std::string mem = topProcesses(Shell::sh("/bin/ps -axo pcpu,rss,comm -m 2>/dev/null | /usr/bin/head -n 6"), false);
    if (!mem.empty()) rows.push_back({"Using the most memory", mem, "The heaviest apps right now.", false});
    return rows;
}

} // namespace HealthSnapshot

// ---- AppUpdates ---------------------------------------------------------------------------------

namespace AppUpdates {

// Without the Part's trailing "|| true": a failed install must show as failed.
const char* const appleInstallScript =
    "/usr/sbin/softwareupdate -ia --restart >/dev/null 2>&1 || /usr/sbin/softwareupdate -ia >/dev/null";

namespace {

bool executableFile(const std::string& macPath) {
    const std::string p = platform::path(macPath);
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// An administrator run: "" on success, "cancelled" when declined, else what went wrong.
std::string adminRun(const std::string& script, double timeout) {
    const auto r = MacAdmin::run(script, timeout);
    if (r.exit == 0 && !r.timedOut) return "";
    if (contains(r.err, "-128")) return "cancelled";
    const std::string err = firstChars(trim(r.err), 160);
    if (!err.empty()) return err;
    return r.timedOut ? "it took too long" : "it ended with status " + std::to_string(r.exit);
}

std::vector<std::string> toolLines(const std::string& out) {
    std::vector<std::string> entries;
    for (const auto& line : nonEmptyLines(out)) {
        std::string t = trimBlanks(line);
        if (!t.empty() && t.back() == '\r') t = trimBlanks(t.substr(0, t.size() - 1));
        if (!t.empty()) entries.push_back(t);
    }
    return entries;
}

Source make(const std::string& key, const std::string& name, std::vector<std::string> available) {
    Source s;
    s.key = key;
    s.name = name;
    s.available = std::move(available);
    s.installable = !s.available.empty();
    s.note = s.available.empty() ? "Up to date." : std::to_string(s.available.size()) + " available.";
    return s;
}

} // namespace

std::optional<std::string> which(const std::string& tool) {
    for (const char* dir : {"/opt/homebrew/bin/", "/usr/local/bin/", "/usr/bin/"})
        if (executableFile(dir + tool)) return dir + tool;
    const auto r = Shell::run("/usr/bin/which", {tool}, 10);
    const std::string found = trim(r.out);
    if (found.empty()) return std::nullopt;
    return found;
}

std::vector<std::string> appleEntries(const std::string& listing) {
    std::vector<std::string> entries;
    bool afterLabel = false;
    for (const auto& raw : nonEmptyLines(listing)) {
        const std::string line = trimBlanks(raw);
        if (startsWith(line, "* Label:")) {
            std::string rest = line;
            for (size_t at; (at = rest.find("* Label:")) != std::string::npos;) rest.erase(at, 8);
            entries.push_back(trimBlanks(rest));
            afterLabel = true;
        } else if (startsWith(line, "Title:")) {
            // The title line of an update already counted by its label line.
            if (!afterLabel) entries.push_back(trimBlanks(line.substr(6)));
            afterLabel = false;
        } else {
            afterLabel = false;
        }
    }
    return entries;
}

std::vector<Source> check() {
    std::vector<Source> sources;
    const auto apple = Shell::run("/usr/sbin/softwareupdate", {"-l"}, 90);
    sources.push_back(make("apple", "Apple & macOS updates", appleEntries(apple.out + "\n" + apple.err)));
    if (auto mas = which("mas"))
        sources.push_back(make("mas", "Mac App Store apps", toolLines(Shell::run(*mas, {"outdated"}, 60).out)));
    if (auto brew = which("brew"))
        sources.push_back(
            make("brew", "Homebrew packages", toolLines(Shell::run(*brew, {"outdated", "--quiet"}, 60).out)));
    return sources;
}

std::string installAll() {
    std::vector<std::string> done, failed;
    const auto listing = Shell::run("/usr/sbin/softwareupdate", {"-l"}, 90);
    const std::string text = listing.out + listing.err;
    if (contains(text, "Label:") || contains(text, "Title:")) {
        const std::string r = adminRun(appleInstallScript, 1800);
        if (r == "cancelled") return "cancelled";
        if (r.empty())
            done.push_back("installed Apple updates");
        else
            failed.push_back("install Apple updates (" + r + ")");
    }
    auto step = [&](const std::optional<std::string>& tool, const std::string& doneText, const std::string& what) {
        if (!tool) return;
        // Only the status is read; the tool may talk for half an hour.
        const auto r = Shell::run(*tool, {"upgrade"}, 1800, std::nullopt, std::nullopt, platform::OutputKeep::ends());
        if (r.exit == 0 && !r.timedOut)
            done.push_back(doneText);
        else
            failed.push_back(what);
    };
    step(which("mas"), "updated App Store apps", "update App Store apps");
    step(which("brew"), "updated Homebrew packages", "update Homebrew packages");
    if (done.empty() && failed.empty()) return "Nothing needed updating.";
    std::string out;
    if (!done.empty()) out = "Done: " + join(done, ", ") + ".";
    if (!failed.empty()) out += std::string(out.empty() ? "" : " ") + "Couldn't " + join(failed, ", ") + ".";
    if (!done.empty()) out += " Some updates may need a restart to finish.";
    return out;
}

} // namespace AppUpdates

// ---- HealthSnapshotWindow -----------------------------------------------------------------------

HealthSnapshotWindow::HealthSnapshotWindow()
    : ToolWindow({"PC health", {560, 540}, {460, 380}, "How your Mac is doing", "Reading your Mac…"}) {}

std::shared_ptr<HealthSnapshotWindow> HealthSnapshotWindow::create() {
    std::shared_ptr<HealthSnapshotWindow> w(new HealthSnapshotWindow);
    w->refreshButton_ = w->button("Refresh", &HealthSnapshotWindow::refresh, "r", true);
    w->buildFrame({w->refreshButton_, w->button("Copy for support", &HealthSnapshotWindow::copyAction)});
    w->refresh();
    return w;
}

void HealthSnapshotWindow::refresh() {
    if (busy_) return;
    busy_ = true;
    refreshButton_->setEnabled(false);
    setStatus("Reading your Mac…");
    clearStack();
    background([] { return HealthSnapshot::collect(); },
               [this](std::vector<HealthSnapshot::Row> rows) {
                   lastRows_ = rows;
                   size_t warnings = 0;
                   for (const auto& r : rows) {
                       if (r.warn) ++warnings;
                       append(card({{(r.warn ? "⚠️ " : "") + r.label, Font::system(13, FontWeight::Semibold)},
                                    {r.value, Font::system(13),
                                     r.warn ? std::optional(namedColour(SystemColor::Orange)) : std::nullopt, true},
                                    {r.detail, Font::system(11), secondaryColour(), true}},
                                   {3, 2}));
                   }
                   setStatus(warnings ? plural(warnings, "thing") + " worth a look." : "Everything looks healthy.");
                   refreshButton_->setEnabled(true);
                   busy_ = false;
               });
}

void HealthSnapshotWindow::copyAction() {
    std::string text = "Mac health (" + std::string(Kind::appName) + "):\n";
    std::vector<std::string> lines;
    for (const auto& r : lastRows_) lines.push_back(r.label + ": " + r.value);
    copyForSupport(text + join(lines, "\n"));
}

// ---- AppUpdatesWindow ---------------------------------------------------------------------------

AppUpdatesWindow::AppUpdatesWindow()
    : ToolWindow({"Update my apps", {560, 520}, {460, 360}, "Update my apps", "Checking for updates…"}) {}

std::shared_ptr<AppUpdatesWindow> AppUpdatesWindow::create() {
    std::shared_ptr<AppUpdatesWindow> w(new AppUpdatesWindow);
    w->installButton_ = w->button("Install all updates", &AppUpdatesWindow::installAction, "\r");
    w->refreshButton_ = w->button("Check again", &AppUpdatesWindow::refresh);
    w->buildFrame({w->installButton_, w->refreshButton_});
    w->refresh();
    return w;
}

void AppUpdatesWindow::refresh() {
    if (busy_) return;
    busy_ = true;
    installButton_->setEnabled(false);
    refreshButton_->setEnabled(false);
    setStatus("Checking for updates…");
    clearStack();
    background([] { return AppUpdates::check(); },
               [this](std::vector<AppUpdates::Source> sources) {
                   size_t total = 0;
                   bool installable = false;
                   for (const auto& s : sources) {
                       total += s.available.size();
                       installable = installable || s.installable;
                       std::vector<std::string> shown(s.available.begin(),
                                                      s.available.begin() + std::min<size_t>(8, s.available.size()));
                       append(card({{s.name, Font::system(13, FontWeight::Semibold)},
                                    {s.note, Font::system(12),
                                     s.available.empty() ? std::optional(namedColour(SystemColor::Green)) : std::nullopt},
                                    {join(shown, "\n"), Font::system(11), secondaryColour(), true}},
                                   {2, 3}));
                   }
                   setStatus(total ? plural(total, "update") + " available." : "Everything is up to date.");
                   installButton_->setEnabled(installable);
                   refreshButton_->setEnabled(true);
                   busy_ = false;
               });
}

void AppUpdatesWindow::installAction() {
    if (busy_) return;
    busy_ = true;
    installButton_->setEnabled(false);
    refreshButton_->setEnabled(false);
    setStatus("Installing updates… this can take a while.");
    background([] { return AppUpdates::installAll(); },
               [this](std::string result) {
                   busy_ = false;
                   refreshButton_->setEnabled(true);
                   if (result == "cancelled") {
                       setStatus(std::string(declinedPrefix) + "the administrator prompt was declined.");
                       installButton_->setEnabled(true);
                   } else {
                       setStatus(result);
                   }
                   report("update_apps", "Update my apps", result);
               });
}
