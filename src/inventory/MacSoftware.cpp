// The system inventory first (at most 4000 applications), then Homebrew.
#include "inventory/MacSoftware.h"

#include "inventory/Collect.h"
#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <set>

namespace MacSoftware {
namespace {

std::string textOf(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

nlohmann::ordered_json item(const std::string& name, const std::string& version, const std::string& publisher,
                            const std::string& installed) {
    nlohmann::ordered_json r;
    r["name"] = name;
    r["version"] = version;
    r["publisher"] = publisher;
    r["installed"] = installed;
    return r;
}

} // namespace

std::string cleanSigner(const std::string& signer) {
    std::string s = signer;
    for (const char* prefix : {"Developer ID Application: ", "Apple Development: ", "Apple Distribution: ",
                               "3rd Party Mac Developer Application: "})
        if (collect::startsWith(s, prefix)) s = s.substr(std::string(prefix).size());
    if (s == "Apple Mac OS Application Signing") return "Mac App Store";
    if (collect::startsWith(s, "Software Signing") || collect::startsWith(s, "Apple ")) return "Apple";
    if (collect::contains(s, "(") && collect::endsWith(s, ")")) s = collect::trimBlanks(s.substr(0, s.rfind('(')));
    return platform::graphemePrefix(s, 120);
}

nlohmann::ordered_json scan() {
    auto items = nlohmann::ordered_json::array();
    auto upgrades = nlohmann::ordered_json::array();
    std::set<std::string> seen;

    if (auto inv = Shell::json("/usr/sbin/system_profiler SPApplicationsDataType -json 2>/dev/null", 300)) {
        auto apps = inv->find("SPApplicationsDataType");
        if (apps != inv->end() && apps->is_array() &&
            std::all_of(apps->begin(), apps->end(), [](const nlohmann::json& a) { return a.is_object(); })) {
            for (const auto& app : *apps) {
                const std::string name = collect::trimBlanks(textOf(app, "_name"));
                const std::string path = textOf(app, "path");
                const std::string source = collect::lower(textOf(app, "obtained_from"));
                if (name.empty() || source == "apple" || collect::startsWith(path, "/System/") ||
                    collect::startsWith(path, "/Library/Apple/") || collect::startsWith(path, "/usr/"))
                    continue;
                const std::string version = collect::trimBlanks(textOf(app, "version"));
                if (!seen.insert(collect::lower(name) + "|" + version).second) continue;
                std::string publisher;
                auto signedBy = app.find("signed_by");
                if (signedBy != app.end()) {
                    if (signedBy->is_array() && !signedBy->empty() &&
                        std::all_of(signedBy->begin(), signedBy->end(), [](const nlohmann::json& v) { return v.is_string(); }))
                        publisher = cleanSigner((*signedBy)[0].get<std::string>());
                    else if (signedBy->is_string())
                        publisher = cleanSigner(signedBy->get<std::string>());
                }
                if (publisher.empty() && source == "mac_app_store") publisher = "Mac App Store";
                const std::string modified = textOf(app, "lastModified");
                items.push_back(item(name, version, publisher, modified.size() >= 10 ? modified.substr(0, 10) : ""));
                if (items.size() >= 4000) break;
            }
        }
    }

    std::string brew;
    for (const char* tool : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"})
        if (Shell::exists(platform::path(tool))) {
            brew = tool;
            break;
        }
    if (!brew.empty()) {
        for (const auto& line : Shell::lines("'" + brew + "' list --versions 2>/dev/null", 120)) {
            const auto pieces = collect::words(line);
            if (pieces.empty()) continue;
            const std::string version = pieces.size() > 1 ? pieces[1] : "";
            if (!seen.insert(collect::lower("brew:" + pieces[0] + "|" + version)).second) continue;
            items.push_back(item(pieces[0], version, "Homebrew", ""));
        }
        for (const auto& line : Shell::lines("'" + brew + "' outdated --verbose 2>/dev/null", 120)) {
            auto g = Regex::groups("^(\\S+) \\(([^)]+)\\) < (\\S+)", line);
            if (!g) continue;
            nlohmann::ordered_json u;
            u["name"] = (*g)[1];
            u["id"] = "brew:" + (*g)[1];
            u["version"] = (*g)[2];
            u["available"] = (*g)[3];
            upgrades.push_back(std::move(u));
        }
    }

    nlohmann::ordered_json result;
    result["items"] = items;
    result["upgrades"] = upgrades;
    return result;
}

} // namespace MacSoftware
