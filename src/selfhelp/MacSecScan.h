#pragma once
// A read-only look at five core protections; no prompt, no change. Blocks while the five tools
// run: call it off the main thread.
#include <string>
#include <vector>

namespace MacSecScan {

struct Check {
    std::string name;
    bool good = false;
    std::string value;
    bool operator==(const Check&) const = default;
};

// Gatekeeper, FileVault, Firewall, System Integrity Protection, Security updates.
std::vector<Check> run();

} // namespace MacSecScan
