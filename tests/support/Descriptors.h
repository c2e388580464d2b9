#pragma once
// A process's open descriptors as `ls -l /proc/<pid>/fd` shows them, for a test that starts a
// program and has it list its own from a child (the shell's `$$`, so that the listing's own
// handle on the folder is not among them):
//
//     const auto r = Shell::run("/bin/sh", {"-c", "ls -l /proc/$$/fd; exit"});
//     EXPECT_EQ(qvtest::descriptorsAbove2(r.out), "");
//
// To a file, `exec >file` first: dash keeps the standard output a redirection of `ls` replaces on
// a descriptor of its own while `ls` runs.
#include <map>
#include <sstream>
#include <string>

namespace qvtest {

// Each descriptor's number and what it refers to ("socket:[…]", a path, "pipe:[…]").
inline std::map<int, std::string> descriptors(const std::string& listing) {
    std::map<int, std::string> held;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto start = line.rfind(' ', arrow - 1);
        const std::string number = line.substr(start == std::string::npos ? 0 : start + 1,
                                               arrow - (start == std::string::npos ? 0 : start + 1));
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        held[std::stoi(number)] = line.substr(arrow + 4);
    }
    return held;
}

// "N -> what" for each descriptor above 2, one a line; empty when there is none.
inline std::string descriptorsAbove2(const std::string& listing) {
    std::string text;
    for (const auto& [fd, what] : descriptors(listing))
        if (fd > 2) text += std::to_string(fd) + " -> " + what + "\n";
    return text;
}

} // namespace qvtest
