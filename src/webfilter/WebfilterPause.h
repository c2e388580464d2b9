#pragma once
// Pausing the web filter with a password the provider hands out. The RMM server checks the
// password, grants the pause and announces its end in the check-in; the Mac keeps a copy of the
// end in the keychain so that the menu shows it at once, and switches the system DNS-over-HTTPS
// setting off straight away. Ending a pause early deletes the copy and asks for a check-in.
//
// Threads: pause() and resume() are called on the main thread, where the password prompt runs;
// the exchanges run on the global queue; menuRefresh, the check-in request and notifications on
// the main queue. The readers may be called from any thread.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace WebfilterPause {

inline constexpr const char* pausedUntilAccount = "qv-webfilter-pause-until";

struct Preset {
    const char* label;
    int64_t seconds;
};
inline constexpr Preset presets[] = {
    {"For 15 minutes…", 900}, {"For 1 hour…", 3600}, {"For 4 hours…", 14400}, {"Until the next check-in…", 0}};

// The later of the keychain copy (0 when missing or not a whole number) and the check-in's end.
int64_t pausedUntilEpoch();
bool isPaused();
int64_t remainingSeconds();
std::string remainingLabel();
// "a few seconds", "12 min", "1 h", "1 h 5 min" for `seconds` left; empty below 1.
std::string remainingLabelFor(int64_t seconds);

void pause(int64_t seconds, std::function<void()> menuRefresh);
void resume(std::function<void()> menuRefresh);

// The password prompt's text for a pause of `seconds`.
std::string pausePrompt(int64_t seconds);
// A reply as the pause log shows it: the first six keys in order, the token never.
std::string bodyPreview(const std::optional<nlohmann::json>& reply);

// What is read of the RMM agent: the pause end of its last check-in and its immediate check-in.
// The program's composition connects its agent; without one there is no server pause and a
// check-in is skipped.
struct Agent {
    std::function<int64_t()> pauseUntil;
    std::function<void()> checkinNow;
};
void setAgent(Agent agent);

} // namespace WebfilterPause
