// Browser extensions from the browsers' own profile files. Runs no tool and starts no browser.
#include "inventory/Collect.h"
#include "inventory/MacHealth.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <set>

namespace MacHealth {
namespace {

struct Inventory {
    std::set<std::string> seen;
    int64_t count = 0, unpacked = 0;
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();

    void record(const std::string& browser, const std::string& id, const std::string& name, const std::string& version,
                bool isUnpacked, bool disabled, const std::vector<std::string>& perms) {
        if (id.empty() || !seen.insert(browser + "|" + id).second) return;
        ++count;
        if (isUnpacked) ++unpacked;
        const std::string display =
            platform::graphemePrefix(name.empty() || collect::startsWith(name, "__MSG_") ? id : name, 80);
        if (names.size() < 40) names.push_back((isUnpacked ? "UNPACKED: " : "") + platform::graphemePrefix(display, 60));
        if (items.size() < 120) {
            std::string joined;
            for (size_t i = 0; i < perms.size() && i < 25; ++i) joined += (i ? "," : "") + perms[i];
            nlohmann::ordered_json r;
            r["id"] = id;
            r["name"] = display;
            r["version"] = version;
            r["browser"] = browser;
            r["unpacked"] = isUnpacked;
            r["disabled"] = disabled;
            r["perms"] = joined;
            items.push_back(std::move(r));
        }
    }
};

std::optional<nlohmann::json> readObject(const std::string& file) {
    std::string text;
    if (!platform::readFile(file, text)) return std::nullopt;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

std::string textOf(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

void appendStrings(const nlohmann::json& o, const char* key, std::vector<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
}

void chromium(Inventory& inv, const std::string& browser, const std::string& dataFolder, bool single) {
    std::vector<std::string> profiles;
    if (single) {
        profiles.push_back(dataFolder);
    } else {
        for (const auto& entry : collect::listing(dataFolder))
            if (entry == "Default" || collect::startsWith(entry, "Profile ")) profiles.push_back(dataFolder + "/" + entry);
    }
    for (const auto& profile : profiles)
        for (const char* file : {"Secure Preferences", "Preferences"}) {
            auto prefs = readObject(profile + "/" + file);
            if (!prefs) continue;
            auto ext = prefs->find("extensions");
            if (ext == prefs->end() || !ext->is_object()) continue;
            auto settings = ext->find("settings");
            if (settings == ext->end() || !settings->is_object()) continue;
            for (const auto& [id, entry] : settings->items()) {
                if (!entry.is_object()) continue;
                auto loc = entry.find("location");
                const int64_t location = loc != entry.end() && loc->is_number_integer() ? loc->get<int64_t>() : 0;
                if (location == 5 || location == 10) continue;
                const nlohmann::json manifest =
                    entry.contains("manifest") && entry["manifest"].is_object() ? entry["manifest"] : nlohmann::json::object();
                std::vector<std::string> perms;
                appendStrings(manifest, "permissions", perms);
                appendStrings(manifest, "host_permissions", perms);
                auto state = entry.find("state");
                const bool disabled = state != entry.end() && state->is_number_integer() && state->get<int64_t>() != 1;
                auto n = manifest.find("name");
                const std::string name = n != manifest.end() && n->is_string() ? n->get<std::string>() : id;
                inv.record(browser, id, name, textOf(manifest, "version"), location == 4, disabled, perms);
            }
        }
}

void firefox(Inventory& inv, const std::string& profilesFolder) {
    bool ok = false;
    const auto entries = collect::listing(profilesFolder, &ok);
    if (!ok) return;
    for (const auto& entry : entries) {
        auto doc = readObject(profilesFolder + "/" + entry + "/extensions.json");
        if (!doc) continue;
        auto addons = doc->find("addons");
        if (addons == doc->end() || !addons->is_array()) continue;
        if (!std::all_of(addons->begin(), addons->end(), [](const nlohmann::json& a) { return a.is_object(); })) continue;
        for (const auto& a : *addons) {
            if (textOf(a, "type") != "extension") continue;
            const std::string location = textOf(a, "location");
            if (!location.empty() && location != "app-profile" && location != "app-temporary") continue;
            std::vector<std::string> perms;
            auto up = a.find("userPermissions");
            if (up != a.end() && up->is_object()) {
                appendStrings(*up, "permissions", perms);
                appendStrings(*up, "origins", perms);
            }
            std::string name;
            auto locale = a.find("defaultLocale");
            if (locale != a.end() && locale->is_object()) name = textOf(*locale, "name");
            auto ud = a.find("userDisabled");
            const bool disabled = ud != a.end() && ud->is_boolean() && ud->get<bool>();
            inv.record("firefox", textOf(a, "id"), name, textOf(a, "version"), location == "app-temporary", disabled, perms);
        }
    }
}

} // namespace

nlohmann::ordered_json browserExtensions() {
    const std::string base = platform::home() + "/Library/Application Support/";
    Inventory inv;
    chromium(inv, "chrome", base + "Google/Chrome", false);
    chromium(inv, "edge", base + "Microsoft Edge", false);
    chromium(inv, "brave", base + "BraveSoftware/Brave-Browser", false);
    chromium(inv, "vivaldi", base + "Vivaldi", false);
    chromium(inv, "opera", base + "com.operasoftware.Opera", true);
    chromium(inv, "operagx", base + "com.operasoftware.OperaGX", true);
    firefox(inv, base + "Firefox/Profiles");
    nlohmann::ordered_json r;
    r["count"] = inv.count;
    r["unpacked"] = inv.unpacked;
    r["names"] = inv.names;
    r["items"] = inv.items;
    return r;
}

} // namespace MacHealth
