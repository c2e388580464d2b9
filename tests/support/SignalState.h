#pragma once
// A process's ignored and blocked signals as the kernel shows them (SigIgn, SigBlk in
// /proc/<pid>/status), for a test that starts a program and has it print its own:
//
//     const auto r = Shell::run("/bin/cat", {"/proc/self/status"});
//     EXPECT_EQ(qvtest::signalState(r.out), (qvtest::SignalState{0, 0}));
//
// Only the signals a program can set count: the C library keeps a few real-time ones for itself
// (its posix_spawn leaves them ignored in every child, and no program of it can reach them).
#include <csignal>
#include <cstdint>
#include <sstream>
#include <string>

namespace qvtest {

struct SignalState {
    uint64_t ignored = ~uint64_t{0}, blocked = ~uint64_t{0};  // all: the text named neither
    bool operator==(const SignalState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SignalState& s) {
    return out << std::hex << "{ignored " << s.ignored << ", blocked " << s.blocked << "}" << std::dec;
}

inline SignalState signalState(const std::string& procStatus) {
    uint64_t programs = 0;  // bit n-1 for signal n
    sigset_t probe;
    sigemptyset(&probe);
    for (int sig = 1; sig <= 64; ++sig)
        if (sigaddset(&probe, sig) == 0) programs |= uint64_t{1} << (sig - 1);
    SignalState s;
    std::istringstream in(procStatus);
    for (std::string line; std::getline(in, line);) {
        const bool ignored = line.rfind("SigIgn:", 0) == 0, blocked = line.rfind("SigBlk:", 0) == 0;
        if (!ignored && !blocked) continue;
        const uint64_t bits = std::stoull(line.substr(7), nullptr, 16) & programs;
        (ignored ? s.ignored : s.blocked) = bits;
    }
    return s;
}

} // namespace qvtest
