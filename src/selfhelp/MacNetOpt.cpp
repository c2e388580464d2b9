#include "selfhelp/MacNetOpt.h"

#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Paths.h"
#include "platform/Ui.h"
#include "selfhelp/Strings.h"

#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

using namespace selfhelp;
using platform::Font;
using platform::FontWeight;
using platform::SystemColor;

namespace MacNetOpt {

namespace {

struct Knob {
    const char* key;
    long long value;
    const char* title;
    const char* detail;
};
const Knob kKnobs[] = {
    {"kern.ipc.maxsockbuf", 8388608, "Max socket buffer",
     "The ceiling for a connection's buffers. Raising it lets fast, high-latency links use a bigger TCP window."},
    {"net.inet.tcp.autorcvbufmax", 8388608, "TCP receive auto-buffer max",
     "How large macOS will grow a connection's receive buffer automatically."},
    {"net.inet.tcp.autosndbufmax", 8388608, "TCP send auto-buffer max",
     "How large macOS will grow a connection's send buffer automatically."},
};

const char* const kFirefoxStart = "// QV network tweaks";
const char* const kFirefoxEnd = "// end QV network tweaks";
const char* const kSystemStart = "# QV network tweaks";
const char* const kSystemEnd = "# end QV network tweaks";

std::vector<std::string> firefoxProfiles() {
    std::vector<std::string> out;
    const std::string base = platform::home() + "/Library/Application Support/Firefox/Profiles";
    DIR* d = ::opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::stat((base + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(base + "/" + name);
    }
    ::closedir(d);
    return out;
}

Item firefoxItem() {
    const auto profiles = firefoxProfiles();
    if (profiles.empty())
        return {"firefox", "Firefox connections", "Firefox not found", "—",
                "Firefox isn't installed, so there's nothing to tune here.", true};
    bool tuned = false;
    for (const auto& p : profiles) {
        std::string text;
        if (platform::readFile(p + "/user.js", text) && contains(text, "QV network tweaks")) tuned = true;
    }
    return {"firefox", "Firefox connections", tuned ? "tuned" : "default", "tuned",
            "Raises Firefox's maximum and per-server connections (via user.js). Restart Firefox for it to take effect.",
            tuned};
}

void writeFirefox(bool restore) {
    for (const auto& p : firefoxProfiles()) {
        std::string text;
        platform::readFile(p + "/user.js", text);
        platform::writeFileAtomic(p + "/user.js", firefoxText(text, restore), 0644);
    }
}

std::optional<long long> kernelValue(const std::string& key) {
    const auto r = Shell::run("/usr/sbin/sysctl", {"-n", key}, 10);
    if (r.exit != 0 || r.timedOut) return std::nullopt;
    std::string t = trim(r.out);
    if (!t.empty() && t[0] == '+') t = t.substr(1);
    long long v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
    return v;
}

} // namespace

const char* const firefoxBlock =
    "// QV network tweaks\n"
    "user_pref(\"network.http.max-connections\", 900);\n"
    "user_pref(\"network.http.max-persistent-connections-per-server\", 10);\n"
    "user_pref(\"network.http.max-urgent-start-excessive-connections-per-host\", 6);\n"
    "// end QV network tweaks\n";

std::string sizeText(long long bytes) {
    char buf[32];
    if (bytes < 1024) return std::to_string(bytes);
    if (bytes < 1048576)
        std::snprintf(buf, sizeof buf, "%.0f KB", double(bytes) / 1024);
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", double(bytes) / 1048576);
    return buf;
}

std::string withoutBlocks(const std::string& text, const std::string& start, const std::string& end,
                          bool keepEndLineFeed) {
    std::string out, held;
    bool holding = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t next = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(pos, next - pos);
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        if (bare == start) {
            out += held;  // an earlier start without its end stays
            held = line;
            holding = true;
        } else if (holding && bare == end) {
            held.clear();
            holding = false;
            if (keepEndLineFeed) out += line.substr(bare.size());
        } else if (holding) {
            held += line;
        } else {
            out += line;
        }
        pos = next;
    }
    return out + held;
}

std::string firefoxText(const std::string& userJs, bool restore) {
    // The block's text goes, its last line feed stays: "A\n\n<block>B\n" gives "A\n\n\nB".
    std::string text = trim(withoutBlocks(userJs, kFirefoxStart, kFirefoxEnd, true));
    if (!restore) {
        if (!text.empty()) text += "\n\n";
        text += firefoxBlock;
    }
    return text;
}

std::vector<Item> check() {
    std::vector<Item> items;
    for (const auto& k : kKnobs) {
        const auto v = kernelValue(k.key);
        items.push_back({k.key, k.title, v ? sizeText(*v) : "unknown", sizeText(k.value), k.detail, v && *v >= k.value});
    }
    items.push_back(firefoxItem());
    items.push_back({"auto", "macOS auto-tuning", "on", "—",
                     "macOS tunes most TCP settings itself, so there's far less to change than on Windows. The buffer "
                     "limits above are the main safe win for fast connections.",
                     true});
    items.push_back({"browsers", "Safari / Chrome connections", "managed automatically", "—",
                     "Safari and Chrome manage their own connections and use HTTP/2 multiplexing, so there's no "
                     "per-connection setting to change. The buffer tweak still benefits them.",
                     true});
    return items;
}

bool allOptimal(const std::vector<Item>& items) {
    for (const auto& i : items)
        if (!i.optimal) return false;
    return true;
}

// Drops only complete blocks whose markers are whole lines, through a scratch copy that is
// written back in place (the file keeps its owner and mode); an unfinished block and the rest
// of the file stay as they are. A file made here is 0644 from its first byte, whatever umask
// root's shell came with, and the scratch copy is a new file that nobody else holds open.
std::string adminScript(bool restore) {
    std::vector<std::string> lines{
        "umask 022",
        "f=/etc/sysctl.conf",
        "t=\"$f.qv-new\"",
        "[ -f \"$f\" ] || : > \"$f\"",
        "/bin/rm -f \"$t\"",
        "/usr/bin/awk '$0 == \"" + std::string(kSystemStart) +
            "\" { for (i = 1; i <= n; i++) print b[i]; n = 1; b[1] = $0; next } n && $0 == \"" + kSystemEnd +
            "\" { n = 0; next } n { b[++n] = $0; next } { print } END { for (i = 1; i <= n; i++) print b[i] }' "
            "\"$f\" > \"$t\" || { /bin/rm -f \"$t\"; exit 1; }",
        "/bin/cat \"$t\" > \"$f\" && /bin/rm -f \"$t\"",
    };
    if (!restore) {
        lines.push_back("printf '%s\\n' '" + std::string(kSystemStart) + "' >> \"$f\"");
        for (const auto& k : kKnobs) {
            const std::string kv = std::string(k.key) + "=" + std::to_string(k.value);
            lines.push_back("printf '%s\\n' '" + kv + "' >> \"$f\"");
            lines.push_back("/usr/sbin/sysctl -w " + kv + " >/dev/null 2>&1 || true");
        }
        lines.push_back("printf '%s\\n' '" + std::string(kSystemEnd) + "' >> \"$f\"");
    }
    return join(lines, "\n");
}

std::string apply(bool restore) {
    const auto r = MacAdmin::run(adminScript(restore), 120);
    if (r.exit != 0 || r.timedOut) {
        if (contains(r.err, "-128")) return "cancelled";
        const std::string err = firstChars(trim(r.err), 160);
        return err.empty() ? "The settings could not be changed." : "The settings could not be changed: " + err;
    }
    writeFirefox(restore);
    return "";
}

} // namespace MacNetOpt

NetworkOptimiseWindow::NetworkOptimiseWindow()
    : ToolWindow({"Optimise network settings", {560, 560}, {460, 400}, "Optimise network settings",
                  "Checking your settings…"}) {}

std::shared_ptr<NetworkOptimiseWindow> NetworkOptimiseWindow::create() {
    std::shared_ptr<NetworkOptimiseWindow> w(new NetworkOptimiseWindow);
    w->optimiseButton_ = w->button("Optimise", &NetworkOptimiseWindow::optimiseAction, "\r");
    w->restoreButton_ = w->button("Restore defaults", &NetworkOptimiseWindow::restoreAction);
    w->buildFrame({w->optimiseButton_, w->restoreButton_});
    w->refreshChecks();
    return w;
}

void NetworkOptimiseWindow::refreshChecks() {
    if (busy_) return;
    busy_ = true;
    optimiseButton_->setEnabled(false);
    restoreButton_->setEnabled(false);
    setStatus("Checking your settings…");
    clearStack();
    background([] { return MacNetOpt::check(); },
               [this](std::vector<MacNetOpt::Item> items) {
                   size_t notOptimal = 0;
                   for (const auto& i : items) {
                       if (!i.optimal) ++notOptimal;
                       const auto colour = namedColour(i.optimal ? SystemColor::Green : SystemColor::Orange);
                       const std::string value =
                           i.optimal ? "✓ " + i.current : i.current + "  →  " + i.recommended;
                       auto plate = card({{i.title, Font::system(13, FontWeight::Semibold)},
                                          {value, Font::system(12, FontWeight::Semibold), colour},
                                          {i.detail, Font::system(11), secondaryColour(), true}},
                                         {2, 4}, 8, 14);
                       auto bar = platform::View::make({0, 0, 4, plate->frame().height});
                       bar->identifier = "bar";
                       bar->layer.fill = colour;
                       bar->autoresizing = platform::Resize::FlexHeight;
                       plate->addSubview(bar);
                       append(plate);
                   }
                   setStatus(notOptimal ? plural(notOptimal, "setting") + " could be improved."
                                        : "Everything is already optimal.");
                   optimiseButton_->setEnabled(true);
                   restoreButton_->setEnabled(true);
                   busy_ = false;
               });
}

void NetworkOptimiseWindow::confirmAndApply(bool restore) {
    if (busy_) return;
    platform::Alert a;
    a.message = restore ? "Restore the Mac's default network settings?" : "Apply the recommended network optimisations?";
    a.informative =
        "You'll be asked for an administrator password to make the change. It's fully reversible with the other button.";
    a.buttons = {restore ? "Restore" : "Optimise", "Cancel"};
    if (platform::runAlert(a).button != platform::alertFirstButton) return;
    busy_ = true;
    optimiseButton_->setEnabled(false);
    restoreButton_->setEnabled(false);
    setStatus(restore ? "Restoring defaults…" : "Applying optimisations…");
    background([restore] { return MacNetOpt::apply(restore); },
               [this](std::string result) {
                   busy_ = false;
                   if (result == "cancelled") {
                       setStatus(std::string(selfhelp::declinedPrefix) + "permission wasn't given.");
                   } else if (result.empty()) {
                       refreshChecks();
                       return;
                   } else {
                       setStatus(result);
                   }
                   optimiseButton_->setEnabled(true);
                   restoreButton_->setEnabled(true);
               });
}
