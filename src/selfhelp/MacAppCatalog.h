#pragma once
// "Install software": the provider's catalogue of approved applications, installed without an
// administrator through Homebrew casks or the Mac App Store's command-line client, each attempt
// reported to the provider.
#include "selfhelp/ToolWindow.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct CatalogApp {
    std::string key;
    std::string name;
    std::string publisher;
    std::string category;
    std::string id;  // "mas:" and an App Store number, else a Homebrew cask token
    bool operator==(const CatalogApp&) const = default;
};

namespace AppInstaller {

struct Outcome {
    std::string outcome;  // "fixed", "nothing" or "failed"
    std::string message;
    bool operator==(const Outcome&) const = default;
};

std::optional<std::string> brewPath();
std::optional<std::string> masPath();
// Installs one entry; slow (up to 30 minutes per tool run): call it off the main thread.
Outcome install(const CatalogApp& app);
// A tool's output shortened for the status line (the catalogue's "short").
std::string shortText(const std::string& text);
// What the tools may be handed: "mas:" and digits, or a cask token (optionally tap-qualified);
// never anything a tool would read as an option.
bool validId(const std::string& id);

} // namespace AppInstaller

class InstallSoftwareWindow : public selfhelp::ToolWindow {
public:
    // `key` gives the tray key at each request (nothing while signed out).
    static std::shared_ptr<InstallSoftwareWindow> create(selfhelp::KeySource key);
    void reload();
    void installAction(platform::Button& sender);
    bool installing(const std::string& key) const { return installing_.count(key) > 0; }

    // The catalogue reply's entries that can be shown (key and id both present), in order.
    static std::vector<CatalogApp> entries(const std::optional<nlohmann::json>& reply);

private:
    InstallSoftwareWindow(selfhelp::KeySource key);
    std::string currentKey() const;

    selfhelp::KeySource key_;
    std::shared_ptr<platform::Button> refreshButton_;
    std::set<std::string> installing_;
    std::map<std::string, std::shared_ptr<platform::Button>> buttons_;
    std::map<std::string, CatalogApp> apps_;
};
