#pragma once
// The PC health snapshot and app updates: their models and their windows.
#include "selfhelp/ToolWindow.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How the Mac is doing, in rows with a verdict each. Reads macOS tools; never fails (a figure
// that cannot be read leaves its row out). Blocks for as long as the tools run: call it off the
// main thread. Keeps no state.
namespace HealthSnapshot {

struct Row {
    std::string label;
    std::string value;
    std::string detail;
    bool warn = false;
    bool operator==(const Row&) const = default;
};

std::vector<Row> collect();

// The pieces of collect(), each on its tool's output (tests read recorded output through them).
std::optional<Row> loadRow(std::optional<int64_t> cores, const std::string& loadavg);
std::optional<Row> memoryRow(std::optional<int64_t> total, std::optional<int64_t> pageSize, const std::string& vmStat,
                             std::optional<int64_t> freePercent);
std::optional<Row> diskRow(std::optional<double> sizeBytes, std::optional<double> freeBytes);
std::optional<Row> uptimeRow(const std::string& boottime, int64_t now);
std::optional<Row> batteryRow(const std::string& pmsetBatt, const std::string& condition);
std::string topProcesses(const std::string& psOutput, bool byCPU);

} // namespace HealthSnapshot

// Pending updates from Apple, the Mac App Store (mas) and Homebrew (brew), and installing them.
namespace AppUpdates {

struct Source {
    std::string key;   // "apple", "mas", "brew"
    std::string name;
    std::vector<std::string> available;
    std::string note;  // "Up to date." or "N available."
    bool installable = false;
};

// Apple always, then mas and brew when installed. Never fails.
std::vector<Source> check();
// "cancelled" when the administrator prompt was declined, else a summary for the person.
std::string installAll();

// A tool's path: the usual install folders first, then `which`; nothing when absent.
std::optional<std::string> which(const std::string& tool);
// The updates in `softwareupdate -l` output (standard output and error together); an update
// printed as a label line and its title line counts once.
std::vector<std::string> appleEntries(const std::string& listing);
// The administrator script that installs every Apple update.
extern const char* const appleInstallScript;

} // namespace AppUpdates

class HealthSnapshotWindow : public selfhelp::ToolWindow {
public:
    static std::shared_ptr<HealthSnapshotWindow> create();
    void refresh();
    void copyAction();
    const std::vector<HealthSnapshot::Row>& lastRows() const { return lastRows_; }

private:
    HealthSnapshotWindow();
    std::shared_ptr<platform::Button> refreshButton_;
    std::vector<HealthSnapshot::Row> lastRows_;
};

class AppUpdatesWindow : public selfhelp::ToolWindow {
public:
    static std::shared_ptr<AppUpdatesWindow> create();
    void refresh();
    void installAction();

private:
    AppUpdatesWindow();
    std::shared_ptr<platform::Button> installButton_;
    std::shared_ptr<platform::Button> refreshButton_;
};
