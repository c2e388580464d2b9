#pragma once
// The self-help components as the tray reaches them.
#include "seams/TrayFeatures.h"
#include "selfhelp/SecurityDetails.h"

#include <map>
#include <memory>

namespace selfhelp {

class ToolWindow;

// The tool windows, each created on first use and kept for the life of the process.
class Windows : public SelfHelpWindowsFeature {
public:
    bool has(Tool tool) const override;
    void connect(TrayKeyProvider key, Reporter report) override;
    // Creates the window on first use, brings the application forward and shows the window.
    void show(Tool tool, const std::string& key) override;
    // The window of a tool once it exists (tests).
    std::shared_ptr<ToolWindow> window(Tool tool) const;

private:
    TrayKeyProvider key_;
    std::map<Tool, std::shared_ptr<ToolWindow>> windows_;
};

// Puts the self-help components into the tray's features; the Security Centre reads `sources`.
void ship(TrayFeatures& features, SecurityDetails::Sources sources = {});

} // namespace selfhelp
