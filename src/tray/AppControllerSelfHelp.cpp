// The self-help tool windows the tray opens, and the reports of what the user did with them.
#include "main/Api.h"
#include "platform/Dispatch.h"
#include "tray/AppController.h"

void AppController::openTool(SelfHelpWindowsFeature::Tool tool) {
    using Tool = SelfHelpWindowsFeature::Tool;
    features_.selfHelp->show(tool, key_.value_or(""));
    switch (tool) {
    case Tool::HealthSnapshot: logSelfFix("pc_health", "PC health snapshot", "Opened the PC health summary."); break;
    case Tool::Reachability:
        logSelfFix("reachability", "Why can't I reach this?", "Opened the reachability checker.");
        break;
    case Tool::CrashReports: logSelfFix("what_crashed", "What crashed?", "Opened the recent-crashes summary."); break;
    case Tool::AppCatalog: logSelfFix("app_catalog", "Install software", "Opened the software catalogue."); break;
    default: break;
    }
}

void AppController::logSelfFix(const std::string& fix, const std::string& label, const std::string& result) {
    if (!key_ || key_->empty()) return;
    const std::string key = *key_;
    const JsonDict body = {{"fix", fix}, {"label", label}, {"result", result}};
    platform::dispatch().global().async([key, body] { Api::postSync("/qvpsa/tray/selffix", body, key, 15); });
}
