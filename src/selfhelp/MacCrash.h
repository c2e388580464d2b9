#pragma once
// What crashed, hung or panicked in the last 30 days: the diagnostic reports macOS writes,
// judged by file name and modification date only, and the window that sums them up per app.
#include "selfhelp/ToolWindow.h"

#include <string>
#include <vector>

namespace CrashReports {

struct Entry {
    std::string app;
    double when = 0;   // modification time, Unix seconds
    std::string kind;  // "crash", "panic" or "hang"
    bool operator==(const Entry&) const = default;
};

// The newest `limit` reports of the user's and the system's report folders, newest first.
// Blocks while it lists the folders; never fails.
std::vector<Entry> recent(int limit = 40);

// The kind a report name stands for, "" when it is not a report.
std::string kindOf(const std::string& fileName);
// The application a report's file name names.
std::string appName(const std::string& fileName);

// "d MMM, HH:mm" in this machine's time zone.
std::string shortDate(double unixSeconds);

} // namespace CrashReports

class CrashReportsWindow : public selfhelp::ToolWindow {
public:
    static std::shared_ptr<CrashReportsWindow> create();
    void refresh();
    void copyAction();
    const std::string& lastSummary() const { return lastSummary_; }

private:
    CrashReportsWindow();
    std::shared_ptr<platform::Button> refreshButton_;
    std::string lastSummary_;
};
