#include "selfhelp/MacAppCatalog.h"

#include "main/Api.h"
#include "main/Json.h"
#include "main/Shell.h"
#include "platform/Paths.h"
#include "selfhelp/Strings.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace selfhelp;
using platform::Font;
using platform::FontWeight;

namespace AppInstaller {

namespace {

std::optional<std::string> firstExecutable(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
        const std::string local = platform::path(p);
        struct stat st {};
        if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(local.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

bool tokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '+' || c == '@';
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

std::optional<std::string> brewPath() { return firstExecutable({"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}); }
std::optional<std::string> masPath() { return firstExecutable({"/opt/homebrew/bin/mas", "/usr/local/bin/mas"}); }

bool validId(const std::string& id) {
    if (startsWith(id, "mas:")) {
        const std::string n = id.substr(4);
        return !n.empty() && n.size() <= 20 && n.find_first_not_of("0123456789") == std::string::npos;
    }
    const auto parts = splitDropEmpty(id, '/');
    if (id.empty() || id.size() > 200 || parts.size() > 3 || id.front() == '/' || id.back() == '/' ||
        id.find("//") != std::string::npos)
        return false;
    for (const auto& p : parts) {
        if (!alnum(p.front())) return false;
        for (char c : p)
            if (!tokenChar(c)) return false;
    }
    return true;
}

std::string shortText(const std::string& text) {
    const std::string t = trim(text);
    if (platform::graphemeCount(t) >= 181) return firstChars(t, 180) + "…";
    return t.empty() ? "The install did not complete." : t;
}

Outcome install(const CatalogApp& app) {
    const std::string& n = app.name;
    if (!validId(app.id))
        return {"failed", n + " can't be installed automatically. Log a ticket and we’ll install it for you."};
    if (startsWith(app.id, "mas:")) {
        const auto mas = masPath();
        if (!mas)
            return {"failed",
                    "This app installs from the Mac App Store, which needs the ‘mas’ helper. Ask us to set it up."};
        const auto r = Shell::run(*mas, {"install", app.id.substr(4)}, 1800);
        if (r.exit == 0 && !r.timedOut) return {"fixed", n + " installed."};
        return {"failed", shortText(trim(r.err).empty() ? r.out : r.err)};
    }
    const auto brew = brewPath();
    if (!brew)
        return {"failed", "Homebrew isn’t installed on this Mac, so self-install isn’t available yet. Ask us to install " +
                              n + "."};
    const std::map<std::string, std::string> env{
        {"NONINTERACTIVE", "1"}, {"HOMEBREW_NO_AUTO_UPDATE", "1"}, {"HOMEBREW_NO_ENV_HINTS", "1"}};
    const auto listed = Shell::run(*brew, {"list", "--cask", app.id}, 60, std::nullopt, env);
    if (listed.exit == 0 && !listed.timedOut) return {"nothing", n + " is already installed."};
    const auto r = Shell::run(*brew, {"install", "--cask", app.id}, 1800, std::nullopt, env);
    if (r.exit == 0 && !r.timedOut) return {"fixed", n + " installed."};
    const std::string text = trim(r.err).empty() ? r.out : r.err;
    const std::string l = lower(text);
    if (contains(l, "password") || contains(l, "sudo") || contains(l, "permission"))
        return {"failed", n + " couldn’t be installed automatically — it needs administrator rights. Log a ticket and "
                              "we’ll install it for you."};
    return {"failed", shortText(text)};
}

} // namespace AppInstaller

// ---- the window ---------------------------------------------------------------------------------

namespace {

struct Loaded {
    int status = 0;
    std::vector<CatalogApp> apps;
};

} // namespace

InstallSoftwareWindow::InstallSoftwareWindow(KeySource key)
    : ToolWindow({"Install software", {580, 580}, {480, 400}, "Install software", "Loading the software catalogue…", 8}),
      key_(std::move(key)) {}

std::string InstallSoftwareWindow::currentKey() const {
    if (!key_) return "";
    return key_().value_or("");
}

std::shared_ptr<InstallSoftwareWindow> InstallSoftwareWindow::create(KeySource key) {
    std::shared_ptr<InstallSoftwareWindow> w(new InstallSoftwareWindow(std::move(key)));
    w->refreshButton_ = w->button("Refresh", &InstallSoftwareWindow::reload);
    w->buildFrame({w->refreshButton_}, 3 + 14 + 6 - 4);
    auto subtitle = platform::Label::make("Approved apps you can install yourself — no password needed where possible.",
                                          Font::system(11), secondaryColour());
    subtitle->identifier = "subtitle";
    const auto size = w->layout_.content;
    subtitle->setFrame({20, size.height - 16 - 22 - 3 - 14, size.width - 40, 14});
    subtitle->autoresizing = platform::Resize::FlexWidth | platform::Resize::FlexMinY;
    w->window_->contentView()->addSubview(subtitle);
    w->reload();
    return w;
}

std::vector<CatalogApp> InstallSoftwareWindow::entries(const std::optional<nlohmann::json>& reply) {
    std::vector<CatalogApp> out;
    if (!reply || !reply->is_object()) return out;
    for (const auto& a : Json::arr(*reply, "apps")) {
        CatalogApp app{Json::str(a, "key"), Json::str(a, "name"), Json::str(a, "publisher"), Json::str(a, "category"),
                       Json::str(a, "id")};
        if (!app.key.empty() && !app.id.empty()) out.push_back(std::move(app));
    }
    return out;
}

void InstallSoftwareWindow::reload() {
    if (busy_) return;
    busy_ = true;
    refreshButton_->setEnabled(false);
    setStatus("Loading the software catalogue…");
    clearStack();
    auto self = std::static_pointer_cast<InstallSoftwareWindow>(shared_from_this());
    background(
        [self] {
            const Api::Reply r = Api::getSync("/qvpsa/tray/apps?os=mac", self->currentKey(), 30);
            return Loaded{r.status, entries(r.json)};
        },
        [this](Loaded loaded) {
            busy_ = false;
            refreshButton_->setEnabled(true);
            if (loaded.status != 200) {
                setStatus("Couldn’t load the catalogue — check you’re signed in.");
                return;
            }
            if (loaded.apps.empty()) {
                setStatus("No apps available to install right now.");
                return;
            }
            setStatus(plural(loaded.apps.size(), "app") + " you can install.");
            std::string previous;
            std::weak_ptr<InstallSoftwareWindow> weak = std::static_pointer_cast<InstallSoftwareWindow>(shared_from_this());
            for (const auto& app : loaded.apps) {
                if (app.category != previous) {
                    auto heading = label({app.category, Font::system(12, FontWeight::Semibold), secondaryColour()});
                    heading->setFrame({0, 0, 480, 16});
                    append(heading);
                    previous = app.category;
                }
                auto plate = card({{app.name, Font::system(13, FontWeight::Semibold)},
                                   {app.publisher, Font::system(11), secondaryColour()}},
                                  {2}, 9, 12, 480);
                auto install = platform::Button::make("Install", [weak](platform::Button& b) {
                    if (auto s = weak.lock()) s->installAction(b);
                });
                install->identifier = app.key;
                install->bezel = platform::Button::Bezel::Rounded;
                install->sizeToFit();
                const auto f = plate->frame();
                install->setFrame({f.width - 12 - install->frame().width, (f.height - 24) / 2, install->frame().width, 24});
                install->autoresizing = platform::Resize::FlexMinX;
                plate->addSubview(install);
                append(plate);
                buttons_[app.key] = install;
                apps_[app.key] = app;
            }
        });
}

void InstallSoftwareWindow::installAction(platform::Button& sender) {
    const std::string key = sender.identifier;
    if (key.empty()) return;
    auto found = apps_.find(key);
    if (found == apps_.end() || installing_.count(key)) return;
    installing_.insert(key);
    auto button = std::static_pointer_cast<platform::Button>(sender.shared_from_this());
    button->setEnabled(false);
    button->setTitle("Installing…");
    const CatalogApp app = found->second;
    auto self = std::static_pointer_cast<InstallSoftwareWindow>(shared_from_this());
    background(
        [self, app] {
            AppInstaller::Outcome o = AppInstaller::install(app);
            Api::postSync("/qvpsa/tray/app-install", {{"key", app.key}, {"outcome", o.outcome}, {"result", o.message}},
                          self->currentKey(), 20);
            return o;
        },
        [this, button, key](AppInstaller::Outcome o) {
            installing_.erase(key);
            if (o.outcome == "fixed") {
                button->setEnabled(false);
                button->setTitle("Installed ✓");
            } else if (o.outcome == "nothing") {
                button->setEnabled(false);
                button->setTitle("Already in ✓");
            } else {
                button->setEnabled(true);
                button->setTitle("Install");
            }
            setStatus(o.message);
        });
}
