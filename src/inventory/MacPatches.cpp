// softwareupdate's text output turned into patch and history records.
#include "inventory/MacPatches.h"

#include "inventory/Collect.h"
#include "inventory/MacFacts.h"
#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Crypto.h"

#include <cmath>

namespace MacPatches {
namespace {

constexpr double kListTimeout = 600;

std::string group(const char* pattern, const std::string& text, const std::string& fallback) {
    return Regex::first(pattern, text).value_or(fallback);
}

} // namespace

bool isSecurity(const std::string& label, const std::string& title) {
    const std::string text = collect::lower(label + " " + title);
    for (const char* word : {"macos", "security", "safari", "xprotect", "gatekeeper", "mrt", "rapid"})
        if (collect::contains(text, word)) return true;
    return false;
}

std::string pseudoId(const std::string& text) {
    const std::string hex = platform::crypto::sha256Hex(text);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

nlohmann::ordered_json availableFrom(const std::string& text, bool& reboot) {
    auto records = nlohmann::ordered_json::array();
    reboot = false;
    std::string label;
    for (const std::string& raw : collect::splitNonEmpty(text, '\n')) {
        const std::string line = collect::trimBlanks(raw);
        if (collect::startsWith(line, "* Label:")) {
            label = collect::trimBlanks(line.substr(8));
            continue;
        }
        if (!collect::startsWith(line, "Title:") || label.empty()) continue;

        const std::string title = group("Title: (.*?), Version:", line, label);
        const std::string version = group("Version: (.*?), Size:", line, "");
        std::optional<int64_t> size;
        if (auto s = Regex::first("Size: (\\d+)KiB", line)) size = collect::decimal(*s);
        const bool recommended = group("Recommended: (YES|NO)", line, "YES") == "YES";
        const std::string action = group("Action: (\\w+)", line, "");
        const bool security = isSecurity(label, title);

        nlohmann::ordered_json r;
        r["id"] = pseudoId(label);
        r["kb"] = "";
        r["title"] = version.empty() ? title : title + " " + version;
        r["classification"] = security ? "Security Updates" : "Updates";
        r["severity"] = !recommended ? "Low" : security ? "Important" : "Moderate";
        r["size_mb"] = size ? collect::round1(double(*size) / 1024) : 0.0;
        r["reboot"] = collect::lower(action) == "restart";
        r["cves"] = nlohmann::ordered_json::array();
        if (r["reboot"].get<bool>()) reboot = true;
        records.push_back(std::move(r));
        label.clear();
    }
    return records;
}

nlohmann::ordered_json historyFrom(const std::string& out) {
    static const char* patterns[] = {"dd/MM/yyyy, HH:mm:ss", "MM/dd/yyyy, HH:mm:ss", "yyyy-MM-dd, HH:mm:ss",
                                     "dd/MM/yyyy HH:mm:ss", "MM/dd/yyyy HH:mm:ss"};
    auto records = nlohmann::ordered_json::array();
    const auto lines = collect::splitNonEmpty(out, '\n');
    if (lines.size() < 2) return records;
    for (size_t n = 1; n < lines.size() && records.size() < 150; ++n) {
        std::vector<std::string> columns;
        const std::string& line = lines[n];
        size_t start = 0;
        while (start <= line.size()) {
            size_t at = line.find("  ", start);
            if (at == std::string::npos) at = line.size();
            std::string piece = collect::trimBlanks(line.substr(start, at - start));
            if (!piece.empty()) columns.push_back(std::move(piece));
            start = at + 2;
        }
        if (columns.size() < 2 || collect::startsWith(columns[0], "Display Name") ||
            collect::startsWith(columns[0], "---"))
            continue;
        const std::string& name = columns[0];
        const std::string version = columns.size() == 2 ? "" : columns[1];
        const std::string& date = columns.back();
        int64_t at = 0;
        for (const char* p : patterns)
            if (auto t = collect::parseDate(date, p)) {
                at = Shell::epoch(*t);
                break;
            }
        const bool security = isSecurity(name, name);
        nlohmann::ordered_json r;
        r["id"] = pseudoId(name + "|" + version);
        r["kb"] = "";
        r["title"] = version.empty() ? name : name + " " + version;
        r["result"] = 2;
        r["at"] = at;
        r["classification"] = security ? "Security Updates" : "Updates";
        r["severity"] = security ? "Important" : "Unknown";
        records.push_back(std::move(r));
    }
    return records;
}

// The listing may be cut short by the check-in's deadline; the message names the bound that
// actually applied.
std::string timeoutMessage(double seconds) {
    if (seconds >= kListTimeout) return "softwareupdate did not answer within 10 minutes";
    const auto whole = int64_t(std::ceil(seconds));
    if (whole % 60 == 0 && whole > 0)
        return "softwareupdate did not answer within " + std::to_string(whole / 60) + " minute" +
               (whole == 60 ? "" : "s");
    return "softwareupdate did not answer within " + std::to_string(whole) + " seconds";
}

nlohmann::ordered_json scan() {
    nlohmann::ordered_json result;
    result["available"] = nlohmann::ordered_json::array();
    result["history"] = nlohmann::ordered_json::array();
    result["error"] = "";

    const double bound = Shell::Deadline::cap(kListTimeout);
    const auto r = Shell::run("/usr/sbin/softwareupdate", {"-l"}, kListTimeout);
    if (r.timedOut) result["error"] = timeoutMessage(bound);
    bool reboot = false;
    result["available"] = availableFrom(r.out + "\n" + r.err, reboot);
    result["history"] = historyFrom(Shell::sh("/usr/sbin/softwareupdate --history 2>/dev/null", 60));

    MacFacts::setPendingRestart(reboot);
    return result;
}

} // namespace MacPatches
