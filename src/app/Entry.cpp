#include "app/Entry.h"

#include <algorithm>

namespace Entry {

Choice chooseMode(const std::vector<std::string>& args) {
    // The program's own path is never a flag, whatever the program is called.
    const auto first = args.empty() ? args.end() : args.begin() + 1;
    auto has = [&](const char* flag) { return std::find(first, args.end(), flag) != args.end(); };
    if (has("--dns-proxy")) return {Mode::DnsProxy, {}};
    if (has("--dns-guard")) return {Mode::DnsGuard, {}};
    if (has("--zm-service")) return {Mode::ZmService, {}};
    auto it = std::find(first, args.end(), "--zm-setup");
    if (it != args.end() && it + 1 != args.end()) return {Mode::ZmSetup, *(it + 1)};
    return {Mode::MenuBar, {}};
}

std::string setupReport(const std::string& message) {
    return message.empty() ? std::string("OK\n") : "FAIL: " + message + "\n";
}

} // namespace Entry
