#pragma once
// The process's role, chosen from its arguments.
#include <string>
#include <vector>

namespace Entry {

enum class Mode { DnsProxy, DnsGuard, ZmService, ZmSetup, MenuBar };

struct Choice {
    Mode mode = Mode::MenuBar;
    std::string code;  // the set-up code for ZmSetup
};

// args[0] is the program's own path; it takes part in the tests but never matches a flag.
Choice chooseMode(const std::vector<std::string>& args);

// The menu-bar role's process-wide settings: the allocator's, and where the media libraries'
// warnings go. Call at process start, before other threads.
void prepareMenuBar();

// The line written to standard error after a headless set-up ("OK\n" or "FAIL: <message>\n").
std::string setupReport(const std::string& message);

} // namespace Entry
