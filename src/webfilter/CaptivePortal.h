#pragma once
// A short, purely local release of the web filter so that the user can sign in to a public
// Wi-Fi network's page. The end is kept in the user defaults; the system DNS-over-HTTPS setting
// goes off at once and the next check-in after the end puts filtering back.
#include <cstdint>
#include <string>

namespace CaptivePortal {

inline constexpr const char* releaseKey = "qv-captive-release-until";

// Starts or restarts a release of `minutes` (at least 1). False when its end could not be stored
// (the settings cannot be read or written just now): then nothing is released.
bool release(int minutes = 5);
// Ends a release. False when that could not be stored: the release runs to its end.
bool cancel();
int64_t remainingSeconds();
bool isReleased();
// "under a minute", "4 min"; empty when none.
std::string remainingLabel();

} // namespace CaptivePortal
