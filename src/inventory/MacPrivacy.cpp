// The baseline is replaced only once every batch of events has been accepted: a batch the
// service did not take is found again, and sent again, at the next scan.
#include "inventory/MacPrivacy.h"

#include "inventory/Collect.h"
#include "main/Api.h"
#include "main/Json.h"
#include "main/RemoteLog.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "inventory/MacStartup.h"

#include <algorithm>
#include <cmath>

namespace {

std::string withoutPlist(std::string name) {
    for (size_t at; (at = name.find(".plist")) != std::string::npos;) name.erase(at, 6);
    return name;
}

std::optional<std::vector<std::string>> stringList(const nlohmann::json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::set<std::string> stringSet(const JsonDict& d, const char* key, bool lowered) {
    std::set<std::string> out;
    auto it = d.find(key);
    if (it == d.end()) return out;
    auto list = stringList(*it);
    if (!list) return out;
    for (auto& s : *list) out.insert(lowered ? collect::lower(s) : s);
    return out;
}

nlohmann::ordered_json event(const std::string& kind, int64_t at, const std::string& name, const std::string& path,
                             const std::string& detail, const std::string& user) {
    nlohmann::ordered_json e;
    e["kind"] = kind;
    e["at"] = at;
    e["name"] = name;
    e["path"] = path;
    e["publisher"] = "";
    e["sha256"] = "";
    e["detail"] = detail;
    e["user"] = user;
    return e;
}

std::vector<std::string> extensionEntries() {
    std::vector<std::string> entries;
    for (const char* browser : {"/Library/Application Support/Google/Chrome", "/Library/Application Support/Microsoft Edge"}) {
        const std::string root = platform::home() + browser;
        for (const auto& profile : collect::listing(root)) {
            const std::string folder = root + "/" + profile + "/Extensions";
            for (const auto& id : collect::listing(folder)) {
                if (collect::startsWith(id, ".")) continue;
                auto versions = collect::listing(folder + "/" + id);
                std::sort(versions.begin(), versions.end());
                std::string name;
                if (!versions.empty()) {
                    std::string text;
                    if (platform::readFile(folder + "/" + id + "/" + versions.back() + "/manifest.json", text)) {
                        auto m = nlohmann::json::parse(text, nullptr, false);
                        if (m.is_object()) {
                            auto n = m.find("name");
                            if (n != m.end() && n->is_string()) name = n->get<std::string>();
                        }
                    }
                }
                if (collect::startsWith(name, "__MSG_")) name.clear();
                entries.push_back(id + "\t" + name);
            }
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace

MacPrivacy& MacPrivacy::shared() {
    static std::shared_ptr<MacPrivacy>* instance = new std::shared_ptr<MacPrivacy>(make());
    return **instance;
}

std::shared_ptr<MacPrivacy> MacPrivacy::make() { return std::shared_ptr<MacPrivacy>(new MacPrivacy()); }

MacPrivacy::MacPrivacy() { queue_ = platform::dispatch().serialQueue("qv.privacy"); }

void MacPrivacy::poll(const std::string& key) {
    std::weak_ptr<MacPrivacy> weak = weak_from_this();
    queue_->async([weak, key] {
        if (auto self = weak.lock()) self->pollNow(key);
    });
}

void MacPrivacy::pollNow(const std::string& key) {
    const double now = platform::clock().now();
    if (now - lastPoll_ < pollEvery_) return;
    lastPoll_ = now;
    const Api::Reply r = Api::getSync("/qvrmm/agent/privacy-policy", key, 20);
    pollEvery_ = r.status == 404 || r.status == 503 ? 86400 : 3600;
    if (r.status == 404 || r.status == 503) return;
    if (!r.json || !Json::asBool(*r.json, "ok")) return;
    enabled_ = Json::asBool(*r.json, "enabled");
    watch_ = stringSet(*r.json, "watch", false);
    ignorePublishers_ = stringSet(*r.json, "ignore_publishers", true);
    if (enabled_ && !watch_.empty()) scanAndReport(key);
}

std::string MacPrivacy::baselinePath() {
    const std::string folder = platform::home() + "/Library/Application Support/ZIZODAred";
    platform::makeDirs(folder, 0700);
    return folder + "/privacy-baseline.json";
}

std::optional<MacPrivacy::Baseline> MacPrivacy::readBaseline() {
    std::string text;
    if (!platform::readFile(baselinePath(), text)) return std::nullopt;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto startup = j.contains("startup") ? stringList(j["startup"]) : std::nullopt;
    auto extensions = j.contains("extensions") ? stringList(j["extensions"]) : std::nullopt;
    auto hash = j.find("hostsHash");
    auto seeded = j.find("seeded");
    if (!startup || !extensions || hash == j.end() || !hash->is_string() || seeded == j.end() || !seeded->is_boolean())
        return std::nullopt;
    return Baseline{*startup, *extensions, hash->get<std::string>(), seeded->get<bool>()};
}

void MacPrivacy::saveBaseline(const Baseline& b) {
    nlohmann::ordered_json j;
    j["startup"] = b.startup;
    j["extensions"] = b.extensions;
    j["hostsHash"] = b.hostsHash;
    j["seeded"] = b.seeded;
    platform::writeFileAtomic(baselinePath(), j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

std::string MacPrivacy::hostsHash() {
    std::string bytes;
    if (!platform::readFile(platform::path("/etc/hosts"), bytes)) return "";
    return platform::crypto::sha256Hex(bytes);
}

void MacPrivacy::scanAndReport(const std::string& key) {
    const Baseline old = readBaseline().value_or(Baseline{});
    const int64_t at = int64_t(std::floor(platform::clock().now()));
    const std::string user = platform::systemInfo().userName();
    std::vector<nlohmann::ordered_json> events;
    Baseline next = old;
    next.seeded = true;

    auto isNew = [&](const std::vector<std::string>& list, const std::string& entry) {
        return old.seeded && std::find(list.begin(), list.end(), entry) == list.end();
    };

    if (watch_.count("startup")) {
        std::vector<std::string> entries;
        for (const auto& item : StartupItems::loginItems()) entries.push_back("login:" + item.name + "|" + item.path);
        for (const auto& agent : StartupItems::launchAgents()) entries.push_back("agent:" + agent);
        for (const auto& [folder, prefix] : {std::pair{"/Library/LaunchAgents", "slagent:"}, {"/Library/LaunchDaemons", "daemon:"}})
            for (const auto& name : collect::listing(platform::path(folder)))
                if (collect::endsWith(name, ".plist")) entries.push_back(prefix + withoutPlist(name));
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            if (!isNew(old.startup, entry)) continue;
            const auto colon = entry.find(':');
            std::string rest = colon == std::string::npos ? entry : entry.substr(colon + 1);
            const auto bar = entry.find('|');
            const std::string path = bar == std::string::npos ? "" : entry.substr(bar + 1);
            rest = rest.substr(0, rest.find('|'));
            events.push_back(event("startup", at, rest, path, "New startup item: " + entry, user));
        }
        next.startup = entries;
    }

    if (watch_.count("hosts")) {
        const std::string hash = hostsHash();
        if (old.seeded && !hash.empty() && !old.hostsHash.empty() && hash != old.hostsHash)
            events.push_back(event("hosts", at, "hosts", "/etc/hosts", "The hosts file was changed", user));
        if (!hash.empty()) next.hostsHash = hash;
    }

    if (watch_.count("extension")) {
        const auto entries = extensionEntries();
        for (const auto& entry : entries) {
            if (!isNew(old.extensions, entry)) continue;
            const auto tab = entry.find('\t');
            const std::string id = entry.substr(0, tab);
            const std::string name = tab == std::string::npos ? "" : entry.substr(tab + 1);
            events.push_back(event("extension", at, "browser", "", "New browser extension: " + (name.empty() ? id : name), user));
        }
        next.extensions = entries;
    }

    std::vector<nlohmann::ordered_json> kept;
    for (auto& e : events) {
        const std::string publisher = collect::lower(e["publisher"].get<std::string>());
        if (!publisher.empty() && ignorePublishers_.count(publisher)) continue;
        kept.push_back(std::move(e));
    }

    // Batches of 200, in order; the baseline moves on only when the service took every one.
    bool allTaken = true;
    for (size_t start = 0; start < kept.size(); start += 200) {
        nlohmann::ordered_json body;
        body["events"] = nlohmann::ordered_json::array();
        for (size_t i = start; i < std::min(kept.size(), start + 200); ++i) body["events"].push_back(kept[i]);
        const Api::Reply r = Api::postSyncText(
            "/qvrmm/agent/privacy-events", body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), key, 30);
        if (r.status != 200) {
            allTaken = false;
            RemoteLog::write("privacy: the service did not take the events (HTTP " + std::to_string(r.status) +
                             "); they are sent again at the next scan");
            break;
        }
    }
    if (allTaken) saveBaseline(next);
}

MacPrivacy::View MacPrivacy::view() {
    View v;
    queue_->sync([&] {
        v.lastPoll = lastPoll_;
        v.pollEvery = pollEvery_;
        v.enabled = enabled_;
        v.watch = watch_;
        v.ignorePublishers = ignorePublishers_;
    });
    return v;
}
