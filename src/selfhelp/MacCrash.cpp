#include "selfhelp/MacCrash.h"

#include "main/Kind.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "selfhelp/Strings.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

using namespace selfhelp;
using platform::Font;
using platform::FontWeight;

namespace CrashReports {

namespace {

constexpr double kThirtyDays = 2592000;

bool digitsAt(const std::string& s, size_t i, size_t n) {
    if (i + n > s.size()) return false;
    for (size_t k = i; k < i + n; ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    return true;
}

// Where "[-_]dddd-dd-dd" first matches, else npos.
size_t findDate(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if ((s[i] == '-' || s[i] == '_') && digitsAt(s, i + 1, 4) && i + 5 < s.size() && s[i + 5] == '-' &&
            digitsAt(s, i + 6, 2) && i + 8 < s.size() && s[i + 8] == '-' && digitsAt(s, i + 9, 2))
            return i;
    return std::string::npos;
}

// Where "_dddd" first matches, else npos.
size_t findNumber(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '_' && digitsAt(s, i + 1, 4)) return i;
    return std::string::npos;
}

void scan(const std::string& folder, double cutoff, std::vector<Entry>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string kind = kindOf(name);
        if (kind.empty()) continue;
        struct stat st {};
        if (::lstat((folder + "/" + name).c_str(), &st) != 0) continue;  // no date: the distant past
        const double when = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
        if (when < cutoff) continue;
        out.push_back({appName(name), when, kind});
    }
}

} // namespace

std::string kindOf(const std::string& fileName) {
    const std::string l = lower(fileName);
    if (contains(l, ".crash")) return "crash";
    if (endsWith(l, ".ips") || endsWith(l, ".ips.beta")) return contains(l, "panic") ? "panic" : "crash";
    if (endsWith(l, ".hang") || contains(l, "hang")) return "hang";
    if (contains(l, "panic")) return "panic";
    return "";
}

std::string appName(const std::string& fileName) {
    std::string s = fileName;
    for (const char* ext : {".crash", ".ips.beta", ".ips", ".hang", ".panic", ".diag"}) {
        if (endsWith(s, ext)) {
            s.resize(s.size() - std::string(ext).size());
            break;
        }
    }
    size_t at = findDate(s);
    if (at == std::string::npos) at = findNumber(s);
    if (at != std::string::npos) s.resize(at);
    std::replace(s.begin(), s.end(), '_', ' ');
    return trimBlanks(s);
}

std::vector<Entry> recent(int limit) {
    const double cutoff = platform::clock().now() - kThirtyDays;
    std::vector<Entry> entries;
    scan(platform::home() + "/Library/Logs/DiagnosticReports", cutoff, entries);
    scan(platform::path("/Library/Logs/DiagnosticReports"), cutoff, entries);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.when > b.when; });
    if (limit >= 0 && entries.size() > size_t(limit)) entries.resize(size_t(limit));
    return entries;
}

std::string shortDate(double unixSeconds) {
    ::tzset();
    const time_t t = time_t(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    char month[16], clock[16];
    std::strftime(month, sizeof month, "%b", &tm);
    std::strftime(clock, sizeof clock, "%H:%M", &tm);
    return std::to_string(tm.tm_mday) + " " + month + ", " + clock;
}

} // namespace CrashReports

// ---- the window ---------------------------------------------------------------------------------

namespace {

std::string kindText(const std::string& kind, size_t n) {
    if (n == 1) return kind;
    if (kind == "crash") return "crashes";
    return kind + "s";
}

struct Group {
    std::string app;
    size_t count = 0;
    double latest = 0;
    bool dated = false;
    std::string kind;
};

} // namespace

CrashReportsWindow::CrashReportsWindow()
    : ToolWindow({"What crashed?", {560, 520}, {460, 380}, "What crashed recently", "Reading recent crash reports…", 8}) {}

std::shared_ptr<CrashReportsWindow> CrashReportsWindow::create() {
    std::shared_ptr<CrashReportsWindow> w(new CrashReportsWindow);
    w->refreshButton_ = w->button("Refresh", &CrashReportsWindow::refresh);
    w->buildFrame({w->refreshButton_, w->button("Copy for support", &CrashReportsWindow::copyAction)});
    w->refresh();
    return w;
}

void CrashReportsWindow::refresh() {
    if (busy_) return;
    busy_ = true;
    refreshButton_->setEnabled(false);
    setStatus("Reading recent crash reports…");
    clearStack();
    background(
        [] {
            std::vector<Group> groups;
            std::map<std::string, size_t> index;
            for (const auto& e : CrashReports::recent(40)) {
                auto [it, fresh] = index.emplace(e.app, groups.size());
                if (fresh) {
                    groups.emplace_back();
                    groups.back().app = e.app;
                }
                Group& g = groups[it->second];
                ++g.count;
                if (!g.dated || g.latest < e.when) {
                    g.latest = e.when;
                    g.dated = true;
                    g.kind = e.kind;
                }
            }
            return groups;
        },
        [this](std::vector<Group> groups) {
            std::vector<std::string> lines;
            for (const auto& g : groups) {
                const std::string k = g.kind.empty() ? "crash" : g.kind;
                const std::string what = std::to_string(g.count) + " " + kindText(k, g.count);
                const std::string date = CrashReports::shortDate(g.latest);
                lines.push_back(g.app + " — " + what + ", last " + date);
                const std::string icon = k == "panic" ? "🛑" : k == "hang" ? "⏳" : "⚠️";
                append(card({{icon + " " + g.app, Font::system(13, FontWeight::Semibold)},
                             {what + " · last " + date, Font::system(11), secondaryColour()}},
                            {2}, 8));
            }
            if (groups.empty()) {
                auto empty = label({"Nothing has crashed in the last 30 days — all stable. 🎉", Font::system(13),
                                    secondaryColour(), true});
                empty->setFrame({0, 0, cardMinWidth, 18});
                append(empty);
            }
            lastSummary_ = join(lines, "\n");
            setStatus(groups.empty() ? "No recent crashes."
                                     : plural(groups.size(), "app") + " crashed or hung in the last 30 days.");
            refreshButton_->setEnabled(true);
            busy_ = false;
        });
}

void CrashReportsWindow::copyAction() {
    copyForSupport("Recent crashes (" + std::string(Kind::appName) + "):\n" + lastSummary_);
}
