#pragma once
// Probes of the secure-connect agent and the remote-access streamer that other components use.
#include <string>

namespace MacHealth {

inline constexpr const char* sgnApp = "/Applications/SGN Connect.app";
inline constexpr const char* splashtopApp = "/Applications/Splashtop Streamer.app";

bool sgnInstalled();
bool todylEndpointRunning();
// The streamer's device identifier as printed, "" when it is not installed or has none.
std::string splashtopUuid();

} // namespace MacHealth
