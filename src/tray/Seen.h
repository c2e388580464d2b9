#pragma once
// The tray's memory of what it has already shown, kept in the user defaults under "qv_seen" so
// that a status reply repeating the same tickets, calls and messages notifies each once, also
// across restarts, and a popup acknowledged on another device stays quiet here.
// Main thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Seen {
public:
    static constexpr const char* defaultsKey = "qv_seen";

    // Loads the stored memory; a value of the wrong type leaves that field at its initial value.
    Seen();
    // Trims the two lists that only grow and writes the memory.
    void save();

    std::optional<std::vector<int64_t>> knownTickets;
    std::map<std::string, int64_t> reply;
    int64_t teamMessage = 0;
    int64_t chatMessage = 0;
    std::set<int64_t> calls;
    std::set<int64_t> chats;
    std::set<int64_t> reminders;
    std::string lunchAlertDay;
    std::set<std::string> acked;
};
