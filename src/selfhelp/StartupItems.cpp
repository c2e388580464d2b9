#include "selfhelp/StartupItems.h"

#include "main/Shell.h"
#include "platform/Text.h"
#include "selfhelp/Strings.h"

#include <algorithm>

using namespace selfhelp;
using platform::Font;
using platform::FontWeight;

namespace StartupItems {

namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";

} // namespace

bool disable(const std::string& name) {
    return Shell::run(kOsascript,
                      {"-e", "tell application \"System Events\" to delete login item \"" + platform::appleScriptEscape(name) + "\""}, 20)
               .exit == 0;
}

bool enable(const std::string& path) {
    return Shell::run(kOsascript,
                      {"-e", "tell application \"System Events\" to make login item at end with properties {path:\"" +
                                 platform::appleScriptEscape(path) + "\", hidden:false}"},
                      20)
               .exit == 0;
}

} // namespace StartupItems

// ---- the window ---------------------------------------------------------------------------------

namespace {

constexpr const char* kReading = "Reading what starts with your Mac…";

std::shared_ptr<platform::Label> sectionHeader(const std::string& text) {
    auto l = platform::Label::make(text, Font::system(12, FontWeight::Semibold), secondaryColour());
    l->setFrame({0, 0, ToolWindow::cardMinWidth, 16});
    return l;
}

struct Lists {
    std::vector<StartupItems::LoginItem> items;
    std::vector<std::string> agents;
};

} // namespace

StartupItemsWindow::StartupItemsWindow()
    : ToolWindow({"Startup items", {580, 560}, {480, 400}, "What starts with your Mac", kReading}) {}

std::shared_ptr<StartupItemsWindow> StartupItemsWindow::create() {
    std::shared_ptr<StartupItemsWindow> w(new StartupItemsWindow);
    w->refreshButton_ = w->button("Refresh", &StartupItemsWindow::refresh);
    w->buildFrame({w->refreshButton_});
    w->refresh();
    return w;
}

void StartupItemsWindow::refresh() {
    if (busy_) return;
    busy_ = true;
    refreshButton_->setEnabled(false);
    setStatus(kReading);
    clearStack();
    background([] { return Lists{StartupItems::loginItems(), StartupItems::launchAgents()}; },
               [this](Lists lists) {
                   if (!lists.items.empty()) append(sectionHeader("Login items — turn off what you don't need"));
                   for (const auto& item : lists.items) append(loginCard(item, false));
                   for (const auto& disabled : disabledPaths_) {
                       const std::string& name = disabled.first;
                       const bool listed = std::any_of(lists.items.begin(), lists.items.end(),
                                                       [&](const StartupItems::LoginItem& i) { return i.name == name; });
                       if (!listed) append(loginCard({name, disabled.second, false}, true));
                   }
                   if (!lists.agents.empty()) {
                       append(sectionHeader("Background items (ask us before changing these)"));
                       for (const auto& agent : lists.agents) {
                           auto l = label({"• " + agent, Font::system(11), secondaryColour()});
                           l->setFrame({0, 0, cardMinWidth, 15});
                           append(l);
                       }
                   }
                   if (lists.items.empty() && lists.agents.empty() && disabledPaths_.empty())
                       append(sectionHeader("Nothing extra starts with your Mac — nice and lean."));
                   setStatus(lists.items.empty()
                                 ? "No login items."
                                 : plural(lists.items.size(), "login item") + ". Turning some off can speed up login.");
                   refreshButton_->setEnabled(true);
                   busy_ = false;
               });
}

std::shared_ptr<platform::View> StartupItemsWindow::loginCard(const StartupItems::LoginItem& item, bool disabled) {
    auto plate = card({{item.name, Font::system(13, FontWeight::Semibold),
                        disabled ? std::optional<platform::UiColor>(secondaryColour()) : std::nullopt},
                       {disabled ? "Turned off" : item.path, Font::system(10), secondaryColour()}},
                      {2});
    std::weak_ptr<StartupItemsWindow> weak = std::static_pointer_cast<StartupItemsWindow>(shared_from_this());
    auto b = platform::Button::make(disabled ? "Turn on" : "Turn off", [weak](platform::Button& sender) {
        if (auto self = weak.lock()) self->toggleLogin(sender);
    });
    // The button carries the item itself: a name or path holding "|" stays whole.
    b->represented = {{"action", disabled ? "on" : "off"}, {"name", item.name}, {"path", item.path}};
    b->bezel = platform::Button::Bezel::Rounded;
    b->sizeToFit();
    const auto f = plate->frame();
    const double bx = f.width - 12 - b->frame().width;
    b->setFrame({bx, (f.height - 24) / 2, b->frame().width, 24});
    b->autoresizing = platform::Resize::FlexMinX;
    for (const auto& v : plate->subviews()) {
        auto r = v->frame();
        v->setFrame({r.x, r.y, std::max(0.0, bx - 10 - r.x), r.height});
    }
    plate->addSubview(b);
    return plate;
}

void StartupItemsWindow::toggleLogin(platform::Button& sender) {
    const auto& rec = sender.represented;
    if (!rec.is_object()) return;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = rec.find(key);
        if (it == rec.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto action = text("action"), name = text("name"), path = text("path");
    if (!action || !name || !path) return;
    auto button = std::static_pointer_cast<platform::Button>(sender.shared_from_this());
    button->setEnabled(false);
    const bool off = *action == "off";
    background([off, name = *name, path = *path] { return off ? StartupItems::disable(name) : StartupItems::enable(path); },
               [this, button, off, name = *name, path = *path](bool done) {
                   if (!done) {
                       button->setEnabled(true);
                       setStatus("Couldn't change \"" + name + "\" — it may be managed by your organisation.");
                       return;
                   }
                   if (off) disabledPaths_[name] = path;
                   else disabledPaths_.erase(name);
                   report("startup_items", "Startup items",
                          off ? "Turned off " + name + " at login." : "Turned " + name + " back on at login.");
                   refresh();
               });
}
