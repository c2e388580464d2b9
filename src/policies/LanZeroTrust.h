#pragma once
// LAN zero trust is enforced by the provider's service; the Mac shows its status and lets the
// user pause it when the provider allows that. A namespace of operations over the RMM agent's
// state, read through the agent's guarded copy (never a bare field).
#include "seams/RmmHandoffs.h"
#include "seams/RmmState.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LanZeroTrust {

using Durations = std::vector<std::pair<int64_t, std::string>>;

inline constexpr const char* pausedUntilAccount = "qv-lanzt-paused-until";

Durations parseDurations(const nlohmann::json& value);
std::pair<std::string, std::string> cardStatus();
// The pause dialog (application-modal). Any thread; runs on the main thread.
void presentPauseSheet(std::function<void()> refresh);
void pause(int64_t seconds, std::function<void()> refresh);
void resume(std::function<void()> refresh);
std::pair<std::string, std::string> lockedNote();
bool isPaused();
int64_t pausedUntilEpoch();
int64_t remainingSeconds();
std::string remainingLabel();
std::string pausedUntilClock();
std::string friendlyError(const std::string& code);

// What is read of the RMM agent: its state copy and its immediate check-in. The program's
// composition connects its agent; without one the state is empty and a check-in is skipped.
struct Agent {
    std::function<rmm::State()> state;
    std::function<void()> checkinNow;
};
void setAgent(Agent agent);

// The check-in's hand-off for LAN zero trust: the pause choices and the card.
class Link : public rmm::PolicyLink {
public:
    std::vector<std::pair<int64_t, std::string>> parseDurations(const nlohmann::json& value) override {
        return LanZeroTrust::parseDurations(value);
    }
    std::optional<std::pair<std::string, std::string>> lanztCardStatus() override {
        return LanZeroTrust::cardStatus();
    }
};

} // namespace LanZeroTrust
