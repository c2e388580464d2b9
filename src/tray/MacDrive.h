#pragma once
// The tray's side of the cloud drive: on every status reply it hands the drive's File Provider
// extension the switch, the session address and the tray key (a shared defaults suite and a
// shared secret), and adds or removes the drive's Finder location when the switch changes.
// Main thread only.
#include "main/Json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class Defaults;
}

namespace MacDrive {

inline constexpr const char* appGroup = "9QF2KX7TLM.com.quorvell.qvdrive";
inline constexpr const char* keychainGroup = "9QF2KX7TLM.com.quorvell.qvdrive";
inline constexpr const char* domainId = "qvdrive";
inline constexpr const char* domainName = "QV Drive";
inline constexpr const char* keyService = "qv-drive";
inline constexpr const char* keyAccount = "tray-key";

void apply(const std::optional<JsonDict>& drive, const std::string& trayKey);
// The local sign-out: the shared copy of the key goes with the key itself.
void signOut();

// 2 = nothing applied in this run, 0 = off, 1 = on.
int lastOn();
void resetForTest();
// Opens the shared suite by name (nothing when it cannot be opened); tests replace it.
void setSuiteOpener(std::function<std::shared_ptr<platform::Defaults>(const std::string&)> open);

} // namespace MacDrive
