#include "tray/Seen.h"

#include "platform/Defaults.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

bool isInt(const json& v) { return v.is_number_integer(); }

std::optional<std::vector<int64_t>> intArray(const json& stored, const char* key) {
    auto it = stored.find(key);
    if (it == stored.end() || !it->is_array()) return std::nullopt;
    std::vector<int64_t> out;
    for (const auto& e : *it) {
        if (!isInt(e)) return std::nullopt;
        out.push_back(e.get<int64_t>());
    }
    return out;
}

template <typename Set>
json arrayOf(const Set& s) {
    json a = json::array();
    for (const auto& e : s) a.push_back(e);
    return a;
}

} // namespace

Seen::Seen() {
    auto stored = platform::defaults().get(defaultsKey);
    if (!stored || !stored->is_object()) return;
    const json& d = *stored;

    knownTickets = intArray(d, "knownTickets");
    if (auto it = d.find("reply"); it != d.end() && it->is_object()) {
        std::map<std::string, int64_t> r;
        bool ok = true;
        for (auto e = it->begin(); e != it->end() && ok; ++e) {
            ok = isInt(e.value());
            if (ok) r[e.key()] = e.value().get<int64_t>();
        }
        if (ok) reply = std::move(r);
    }
    if (auto it = d.find("teamMessage"); it != d.end() && isInt(*it)) teamMessage = it->get<int64_t>();
    if (auto it = d.find("chatMessage"); it != d.end() && isInt(*it)) chatMessage = it->get<int64_t>();
    if (auto a = intArray(d, "calls")) calls = {a->begin(), a->end()};
    if (auto a = intArray(d, "chats")) chats = {a->begin(), a->end()};
    if (auto a = intArray(d, "reminders")) reminders = {a->begin(), a->end()};
    if (auto it = d.find("lunchAlertDay"); it != d.end() && it->is_string()) lunchAlertDay = it->get<std::string>();
    if (auto it = d.find("acked"); it != d.end() && it->is_array()) {
        std::set<std::string> a;
        bool ok = true;
        for (const auto& e : *it) {
            ok = ok && e.is_string();
            if (ok) a.insert(e.get<std::string>());
        }
        if (ok) acked = std::move(a);
    }
}

void Seen::save() {
    if (reply.size() > 300) {
        std::vector<std::pair<std::string, int64_t>> entries(reply.begin(), reply.end());
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        entries.resize(200);
        reply = {entries.begin(), entries.end()};
    }
    if (acked.size() > 500) {
        acked = {acked.begin(), std::next(acked.begin(), 300)};
    }

    json d = json::object();
    json r = json::object();
    for (const auto& [k, v] : reply) r[k] = v;
    d["reply"] = r;
    d["teamMessage"] = teamMessage;
    d["chatMessage"] = chatMessage;
    d["calls"] = arrayOf(calls);
    d["chats"] = arrayOf(chats);
    d["reminders"] = arrayOf(reminders);
    d["lunchAlertDay"] = lunchAlertDay;
    d["acked"] = arrayOf(acked);
    if (knownTickets) d["knownTickets"] = arrayOf(*knownTickets);
    platform::defaults().set(defaultsKey, d);
}
