// Login items come from System Events through osascript; launch agents from the user's folder.
#include "inventory/MacStartup.h"

#include "main/Shell.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <algorithm>
#include <dirent.h>

namespace StartupItems {
namespace {

// Separators no name or path holds: the unit separator between name and path, the record
// separator after each item.
constexpr char kField = '\x1f';
constexpr char kRecord = '\x1e';

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(sep, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return pieces;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

const std::string& loginItemsScript() {
    static const std::string script =
        "set fs to ASCII character 31\n"
        "set rs to ASCII character 30\n"
        "set out to \"\"\n"
        "tell application \"System Events\"\n"
        "  repeat with li in (every login item)\n"
        "    set n to \"\"\n"
        "    set p to \"\"\n"
        "    try\n"
        "      set n to (name of li) as text\n"
        "    end try\n"
        "    try\n"
        "      set p to (path of li) as text\n"
        "    end try\n"
        "    set out to out & n & fs & p & rs\n"
        "  end repeat\n"
        "end tell\n"
        "return out";
    return script;
}

std::vector<LoginItem> loginItemsFrom(const std::string& answer) {
    std::vector<LoginItem> items;
    for (const std::string& record : split(answer, kRecord)) {
        const auto fields = split(record, kField);
        LoginItem item;
        item.name = platform::trimWhitespace(fields[0]);
        if (item.name.empty()) continue;
        if (fields.size() > 1) item.path = platform::trimWhitespace(fields[1]);
        if (item.path == "missing value") item.path.clear();
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<LoginItem> loginItems() {
    const auto r = Shell::run("/usr/bin/osascript", {"-e", loginItemsScript()}, 30);
    if (r.exit != 0 || r.timedOut) return {};
    return loginItemsFrom(r.out);
}

std::vector<std::string> launchAgents() {
    std::vector<std::string> names;
    DIR* dir = ::opendir((platform::home() + "/Library/LaunchAgents").c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (!endsWith(name, ".plist")) continue;
        for (size_t at; (at = name.find(".plist")) != std::string::npos;) name.erase(at, 6);
        names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace StartupItems
