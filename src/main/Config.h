#pragma once
// The user's settings in the user defaults of the user the process runs as.
#include <optional>
#include <string>

namespace Config {

std::string server();
void setServer(const std::string& value);
std::optional<std::string> managedDeployKey();
bool openCalls();
void setOpenCalls(bool on);
bool option(const std::string& key);
void setOption(const std::string& key, bool on);

inline constexpr const char* serverKey = "qv_server";
inline constexpr const char* deployKeyKey = "DeployKey";
inline constexpr const char* openCallsKey = "qv_open_calls";
inline constexpr const char* popupCallsKey = "qv_popup_calls";
inline constexpr const char* popupRemindersKey = "qv_popup_reminders";
inline constexpr const char* ticketAlertsKey = "qv_ticket_alerts";
inline constexpr double pollFallback = 5.0;
inline constexpr double signInTimeout = 600.0;

} // namespace Config
