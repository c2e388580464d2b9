#pragma once
// The user's settings in the user defaults of the user the process runs as.
#include <optional>
#include <string>

namespace Config {

// The setters say whether the change was stored: where the user made it, tellNotSaved() when not.
std::string server();
// server(), once the settings have been read: nothing while every read of them has failed for
// now, when server() is only the built-in address and may not be the one that was chosen.
std::optional<std::string> knownServer();
bool setServer(const std::string& value);
std::optional<std::string> managedDeployKey();
bool openCalls();
bool setOpenCalls(bool on);
bool option(const std::string& key);
bool setOption(const std::string& key, bool on);
// Tells the user that a setting they changed was not saved.
void tellNotSaved();

inline constexpr const char* serverKey = "qv_server";
inline constexpr const char* deployKeyKey = "DeployKey";
inline constexpr const char* openCallsKey = "qv_open_calls";
inline constexpr const char* popupCallsKey = "qv_popup_calls";
inline constexpr const char* popupRemindersKey = "qv_popup_reminders";
inline constexpr const char* ticketAlertsKey = "qv_ticket_alerts";
inline constexpr double pollFallback = 5.0;
inline constexpr double signInTimeout = 600.0;

} // namespace Config
