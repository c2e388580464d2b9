#include "app/Entry.h"

#include "main/RemoteLog.h"
#include "platform/Defaults.h"
#include "platform/LibraryLog.h"
#include "platform/Memory.h"
#include "platform/Ui.h"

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

void prepareMenuBar() {
    // Remote support's pictures and media buffers are megabytes each: mapped for themselves,
    // they go back to the system when freed instead of staying in the heap after a session.
    platform::mapLargeBlocks(256 * 1024);
    // The tray's own threads seldom allocate at once; the media threads' leftovers stay few.
    platform::limitHeaps(2);
    // The media libraries' own warnings belong in the diagnostic log, not among the lines
    // of the interface.
    platform::setLibraryLog([](const std::string& line) { RemoteLog::write("library: " + line); });
    // A damaged settings file moved aside is worth a line where support looks, and one notice
    // where the user looks: the settings they had are in that file now. So is one that has not
    // been read for a while: what the user changes meanwhile is not kept.
    platform::setDefaultsLog([](const platform::DefaultsReport& report) {
        RemoteLog::write("settings: " + report.line);
        if (!report.movedTo.empty())
            platform::notifyNow("Settings reset",
                                "The settings file could not be read. It was moved to " + report.movedTo +
                                    " and the defaults apply.");
        if (!report.unreadable.empty())
            platform::notifyNow("Setting not saved", "The settings file " + report.unreadable +
                                                         " cannot be read or written just now, so a change to "
                                                         "settings is not kept until it can be read again.");
    });
}

std::string setupReport(const std::string& message) {
    return message.empty() ? std::string("OK\n") : "FAIL: " + message + "\n";
}

} // namespace Entry
