// The status item and the menus behind it, rebuilt whole from the current state: the main
// menu, the overflow menu, the fix rows and the builders they share.
#include "tray/AppController.h"

#include "main/Brand.h"
#include "main/Config.h"
#include "main/Kind.h"
#include "main/Theme.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"
#include "seams/RmmState.h"

#include <unicode/ubrk.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <cmath>
#include <cstdio>
#include <ctime>

using platform::Menu;
using platform::MenuItem;
using platform::SystemColor;
using platform::UiColor;

namespace {

UiColor sys(SystemColor c) { return UiColor::named(c); }
// The web-filter line's own dark red.
UiColor darkRed() { return UiColor::fixed(platform::Color{0.75, 0.11, 0.11, 1}); }

using platform::dec;

// A status line whose title is shown as built.
MenuItem plainLine(const std::string& title, UiColor colour) { return MenuItem::label(title, colour); }

// A submenu parent whose title is shown as built.
MenuItem parent(const std::string& title, Menu sub) { return MenuItem::sub(title, std::move(sub)); }

// The sort key of a fix title: the leading characters that are neither letters nor numbers
// dropped (whole user-perceived characters), the rest in lower case.
std::u16string fixSortKey(const std::string& title) {
    // ICU's C interface: the C++ one imports class data, which cannot be loaded on first call.
    std::u16string text = platform::toUtf16(title);
    const auto length = static_cast<int32_t>(text.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, uloc_getDefault(), text.data(), length, &status), &ubrk_close);
    int32_t start = 0;
    if (U_SUCCESS(status)) {
        for (int32_t from = ubrk_first(it.get()), to = ubrk_next(it.get()); to != UBRK_DONE;
             from = to, to = ubrk_next(it.get())) {
            UChar32 c;
            U16_GET(text.data(), 0, from, length, c);
            if (u_isalpha(c) || u_isdigit(c) || u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER) {
                start = from;
                break;
            }
            start = to;
        }
    }
    std::u16string rest = text.substr(static_cast<size_t>(start));
    std::u16string key(rest.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = u_strToLower(key.data(), static_cast<int32_t>(key.size()), rest.data(),
                                 static_cast<int32_t>(rest.size()), nullptr, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            key.resize(static_cast<size_t>(n));
            continue;
        }
        key.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
        break;
    }
    return key;
}

// The locale's collator, opened once: opening one loads the locale's rules, and the menu is
// rebuilt at every status reply. Main thread only, as the menus are.
const UCollator* fixCollator() {
    static UCollator* collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* c = ucol_open(nullptr, &status);
        if (U_FAILURE(status)) {
            if (c) ucol_close(c);
            return static_cast<UCollator*>(nullptr);
        }
        return c;
    }();
    return collator;
}

// fixSortKey, kept per title (the titles are a fixed set, changed only by the brand's text).
const std::u16string& cachedSortKey(const std::string& title) {
    static auto* keys = new std::map<std::string, std::u16string>;
    auto it = keys->find(title);
    if (it == keys->end()) it = keys->emplace(title, fixSortKey(title)).first;
    return it->second;
}

using Tool = SelfHelpWindowsFeature::Tool;

// A fix row runs a "Fix a problem" action; a row with a tool opens that self-help window.
struct FixRow {
    const char* title;
    const char* action;
    std::optional<Tool> tool = std::nullopt;
};

struct FixGroup {
    const char* heading;
    std::vector<FixRow> rows;  // in built order
};

const std::vector<FixGroup>& fixGroups() {
    static const std::vector<FixGroup> groups = {
        {"Internet & network",
         {{"⚡ Optimise network settings…", "openNetworkOptimise", Tool::NetworkOptimise},
          {"Is it me or the internet? Test my connection", "fixNetTest"},
          {"Website won't load? Flush the DNS", "fixFlushDns"},
          {"Websites won't load? Check & fix DNS / proxy", "fixNetCheck"},
          {"🌐 Why can't I reach this?…", "openReachability", Tool::Reachability}}},
        {"Apps & Office",
         {{"Restart Microsoft Teams", "fixTeams"},
          {"Restart Outlook", "fixOutlook"},
          {"Restart OneDrive", "fixOneDrive"},
          {"Restart Finder", "fixFinder"},
          {"Fix Teams (clear its cache)", "fixTeamsCache"},
          {"☁️ OneDrive stuck? Reset it", "resetOneDrive"},
          {"⬆️ Update my apps…", "openAppUpdates", Tool::AppUpdates},
          {"📂 Wrong app opening your files? Fix 'Open With'", "resetLaunchServices"}}},
        {"Performance & startup",
         {{"💓 PC health snapshot…", "openHealthSnapshot", Tool::HealthSnapshot},
          {"🚀 Startup items (speed up login)…", "openStartupItems", Tool::StartupItems},
          {"🧹 Free up space…", "openFreeSpace", Tool::FreeSpace},
          {"💥 What crashed?…", "openCrashReports", Tool::CrashReports},
          {"🔍 Search not finding things? Rebuild the index", "fixSearch"},
          {"🧭 Dock or Finder playing up? Restart them", "resetDockFinder"},
          {"Clear temporary files", "fixClearTemp"},
          {"Empty the Trash", "fixTrash"}}},
        {"Devices & input",
         {{"🖨 Printer not working? Clear stuck jobs", "fixPrinters"},
          {"🎧 Fix audio / mic / camera for calls", "fixAudioCalls"}}},
        {"Security & maintenance",
         {{"🛡 Quick security check", "quickSecurityScan"},
          {"Ensure my computer is secure", "fixSecureCheck"},
          {"Report a suspicious email", "reportPhishAction"},
          {"🕐 Fix the clock (sync the time)", "fixClock"},
          {"📦 Create a support bundle…", "createSupportBundle"}}},
    };
    return groups;
}

} // namespace

// ---- status item ----------------------------------------------------------------------------

void AppController::applyStatusIcon() {
    if (!statusItem_ || !statusItem_->hasButton()) return;
    if (auto image = Brand::menuBarImage(18)) {
        platform::StatusImage img;
        img.file = image->path;
        img.pointSize = 18;
        img.isTemplate = false;
        statusItem_->setImage(img);
        statusItem_->setTitle("");
    } else if (!Kind::symbol.empty()) {
        platform::StatusImage img;
        img.symbol = std::string(Kind::symbol);
        img.isTemplate = true;
        img.accessibilityDescription = std::string(Kind::appName);
        statusItem_->setImage(img);
    } else {
        statusItem_->setImage(std::nullopt);
        statusItem_->setTitle("QV");
    }
    statusItem_->setToolTip(Brand::fix(std::string(Kind::appName)));
}

std::string AppController::linkOr(const std::string& key, const std::string& fallbackPath) const {
    std::string link = Json::str(links, key);
    return link.empty() ? Config::server() + fallbackPath : link;
}

std::string AppController::sgnHelpUrl() const {
    return linkOr("new", Kind::isCustomer ? "/support/new" : "/admin/qvpsa/new");
}

bool AppController::assistantOffered() const {
    return key_ && assistantOn && Brand::on("assistant") && features_.conversations->hasAssistant();
}

void AppController::statusButtonClicked() {
    std::optional<platform::ClickEvent> event = statusItem_ ? statusItem_->currentEvent() : std::nullopt;
    bool plain = !event || (!event->rightMouse && !event->control);
    if (plain && assistantOffered()) {
        openAssistant();
        return;
    }
    rebuildMenu();
    // Attached for this click only: every opening shows a menu built at that moment.
    if (statusItem_) statusItem_->popUp(currentMenu);
    // Low Power Mode may have been switched elsewhere without a notice reaching us.
    if (Brand::on("self_fix") && offersFix("toggleBatterySaver")) readBatterySaver(false);
}

void AppController::readBatterySaver(bool always) {
    const double now = platform::clock().uptime();
    if (!always && now - batteryReadAt_ < 60) return;
    batteryReadAt_ = now;
    std::weak_ptr<AppController> weak = weak_from_this();
    std::shared_ptr<BatterySaverFeature> battery = features_.batterySaver;
    platform::dispatch().global().async([weak, battery] {
        battery->refresh();
        platform::dispatch().main().async([weak] {
            if (auto self = weak.lock()) self->rebuildMenu();
        });
    });
}

// ---- builders -------------------------------------------------------------------------------

MenuItem AppController::action(const std::string& title, const char* name, void (AppController::*method)()) {
    std::weak_ptr<AppController> weak = weak_from_this();
    MenuItem item = MenuItem::make(title, [weak, method](const nlohmann::json&) {
        if (auto self = weak.lock()) ((*self).*method)();
    });
    item.actionName = name;
    return item;
}

MenuItem AppController::action(const std::string& title, const char* name,
                               void (AppController::*method)(const nlohmann::json&), nlohmann::json represented) {
    std::weak_ptr<AppController> weak = weak_from_this();
    MenuItem item = MenuItem::make(
        title,
        [weak, method](const nlohmann::json& r) {
            if (auto self = weak.lock()) ((*self).*method)(r);
        },
        std::move(represented));
    item.actionName = name;
    return item;
}

MenuItem AppController::fixAction(const std::string& title, const char* name) {
    std::shared_ptr<FixFeature> fixes = features_.fixes;
    std::string action = name;
    MenuItem item = MenuItem::make(title, [fixes, action](const nlohmann::json&) { fixes->run(action); });
    item.actionName = name;
    return item;
}

bool AppController::offersFix(const char* name) const {
    return features_.fixes->present() && features_.fixes->has(name);
}

MenuItem AppController::toolAction(const std::string& title, const char* name, SelfHelpWindowsFeature::Tool tool) {
    std::weak_ptr<AppController> weak = weak_from_this();
    MenuItem item = MenuItem::make(title, [weak, tool](const nlohmann::json&) {
        if (auto self = weak.lock()) self->openTool(tool);
    });
    item.actionName = name;
    return item;
}

MenuItem AppController::link(const std::string& title, const std::string& url) {
    return action(Brand::fix(title), "openLink", &AppController::openLink, url);
}

MenuItem AppController::coloured(const std::string& title, UiColor colour) {
    return MenuItem::label(Brand::fix(title), colour);
}

MenuItem AppController::optionToggle(const std::string& title, const std::string& key) {
    MenuItem item = action(title, "toggleOption", &AppController::toggleOption, key);
    item.state = Config::option(key) ? platform::ItemState::On : platform::ItemState::Off;
    return item;
}

MenuItem AppController::vpnStatusItem(const VpnFeature::View& view) {
    if (view.state == "on") {
        std::string title = "🔒 VPN: " + view.name + " — Connected";
        if (!view.uptime.empty()) title += " · " + view.uptime;
        if (view.armed) title += " · Always-on";
        return plainLine(title, sys(SystemColor::Green));
    }
    if (view.state == "snoozed") {
        std::string when = view.until < 1 ? "until next reboot" : "until " + hhmm(view.until);
        return plainLine("🔓 VPN: " + view.name + " — Off (" + when + ")", sys(SystemColor::Orange));
    }
    return plainLine("🔓 VPN: " + view.name + " — Disconnected", sys(SystemColor::Orange));
}

MenuItem AppController::complianceItem(const std::string& state) {
    if (state == "ok") return plainLine("✅ This Mac is Cyber Essentials compliant", sys(SystemColor::Green));
    if (state == "warn") return plainLine("⚠️ Cyber Essentials compliant, minor issues", sys(SystemColor::Orange));
    return plainLine("❌ This Mac is not Cyber Essentials compliant", sys(SystemColor::Red));
}

MenuItem AppController::myTicketsItem() {
    Menu sub;
    int added = 0;
    for (const auto& t : tickets) {
        if (added >= 15) break;
        std::string url = Json::str(t, "url");
        if (url.empty()) continue;
        std::string subject = Json::str(t, "subject");
        std::string title;
        if (Kind::isCustomer) {
            if (platform::graphemeCount(subject) >= 47) subject = platform::graphemePrefix(subject, 45) + "…";
            title = Json::str(t, "number") + "  " + subject;
            std::string status = Json::str(t, "status");
            if (!status.empty()) title += "  (" + status + ")";
        } else {
            if (platform::graphemeCount(subject) >= 49) subject = platform::graphemePrefix(subject, 47) + "…";
            title = Json::str(t, "number") + "  " + Json::str(t, "priorityLabel") + "  " + subject;
            std::string client = Json::str(t, "client");
            if (platform::graphemeCount(client) >= 25) client = platform::graphemePrefix(client, 23) + "…";
            if (!client.empty()) title += "  (" + client + ")";
        }
        sub.add(action(Brand::fix(title), "openLink", &AppController::openLink, url));
        ++added;
    }
    if (added == 0)
        sub.add(MenuItem::label(Brand::fix(Kind::isCustomer ? "Nothing open at the moment" : "Nothing assigned to you")));
    sub.separator();
    sub.add(Kind::isCustomer ? link("Show all my tickets", linkOr("tickets", "/support/tickets"))
                             : link("Show all my tickets", linkOr("mine", "/admin/qvpsa?view=mine")));
    return parent("My Tickets (" + dec(int64_t(tickets.size())) + ")", std::move(sub));
}

void AppController::addUpdateItem(Menu& menu, bool boldNow) {
    if (!macUpdate) return;
    const std::string& v = macUpdate->version;
    if (updaterBusy()) {
        menu.add(MenuItem::label(Brand::fix("Updating to version " + v + "…")));
    } else if (!macUpdate->sha256.empty()) {
        MenuItem item = action(Brand::fix(std::string(boldNow ? "⬆ " : "") + "Update to version " + v + " now"),
                               "openUpdate", &AppController::openUpdate);
        item.bold = boldNow;
        menu.add(item);
    } else {
        menu.add(link("Update available (" + v + ")…", macUpdate->url));
    }
}

void AppController::addRmmStatusItems(Menu& menu) {
    RmmFeature::View rmm = features_.rmm->view();
    if (!rmm.lastCheckin) {
        if (!rmm.lastError.empty()) menu.add(MenuItem::label(Brand::fix("DO DUV: " + rmm.lastError)));
    } else {
        auto minutes = int64_t((platform::clock().now() - *rmm.lastCheckin) / 60);
        std::string line = minutes < 1 ? std::string("DO DUV: checked in just now")
                                       : "DO DUV: checked in " + dec(minutes) + " min ago" +
                                             (rmm.probeEnabled ? " · site probe" : "");
        menu.add(MenuItem::label(Brand::fix(line)));
    }
    menu.add(action(Brand::fix("Check in with DO DUV now"), "checkinNow", &AppController::checkinNow));
}

std::string AppController::formatLeft(int64_t secs) {
    if (secs < 60) return dec(secs) + "s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
    return buf;
}

std::string AppController::hhmm(int64_t epoch) {
    // The current zone, read afresh: a changed TZ takes effect at once.
    ::tzset();
    time_t t = static_cast<time_t>(epoch);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

// ---- fix rows -------------------------------------------------------------------------------

void AppController::addFixItems(Menu& menu, const std::function<std::string(const std::string&)>& fixText) {
    if (!Brand::on("self_fix")) return;
    // Each row only where what it runs is built: the fix action, or the tool's window.
    const SelfHelpWindowsFeature& tools = *features_.selfHelp;
    auto fix = fixText ? fixText : [](const std::string& s) { return Brand::fix(s); };
    auto& battery = *features_.batterySaver;
    if (offersFix("toggleBatterySaver") && battery.isLaptop()) {
        MenuItem item = fixAction(fix("🔋 Battery saver"), "toggleBatterySaver");
        item.state = battery.isOn() ? platform::ItemState::On : platform::ItemState::Off;
        menu.add(item);
    }
    if (tools.has(Tool::AppCatalog)) menu.add(toolAction(fix("🧰 Install software…"), "openAppCatalog", Tool::AppCatalog));

    const UCollator* collator = fixCollator();

    Menu fixMenu;
    for (const auto& group : fixGroups()) {
        struct Row {
            std::string title;
            const char* action;
            std::optional<Tool> tool;
            std::u16string key;
        };
        std::vector<Row> rows;
        for (const auto& r : group.rows) {
            if (r.tool ? !tools.has(*r.tool) : !offersFix(r.action)) continue;
            std::string title = fix(r.title);
            rows.push_back({title, r.action, r.tool, cachedSortKey(title)});
        }
        if (rows.empty()) continue;
        std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) -> bool {
            if (!collator) return a.key < b.key;
            return ucol_strcoll(collator, a.key.data(), static_cast<int32_t>(a.key.size()), b.key.data(),
                                static_cast<int32_t>(b.key.size())) == UCOL_LESS;
        });
        Menu sub;
        for (const auto& r : rows) sub.add(r.tool ? toolAction(r.title, r.action, *r.tool) : fixAction(r.title, r.action));
        fixMenu.add(parent(group.heading, std::move(sub)));
    }
    if (fixMenu.items.empty()) return;
    fixMenu.separator();
    fixMenu.add(link("Still stuck? Log a ticket", linkOr("new", Kind::isCustomer ? "/support/new" : "/admin/qvpsa/new")));
    menu.add(parent("🔧 Fix a problem", std::move(fixMenu)));
}

// ---- overflow menu --------------------------------------------------------------------------

Menu AppController::overflowMenu() {
    Menu menu;
    RmmFeature::View rmm = features_.rmm->view();
    const std::string& ce = rmm.complianceState;
    if (Brand::on("compliance") && (ce == "ok" || ce == "warn" || ce == "fail")) {
        menu.add(complianceItem(ce));
        if (ce != "ok") {
            const auto& items = rmm.complianceItems;
            for (size_t i = 0; i < items.size() && i < 6; ++i)
                menu.add(coloured("    • " + items[i].first, sys(SystemColor::Orange)));
            if (items.size() >= 7)
                menu.add(coloured("    …and " + dec(int64_t(items.size()) - 6) + " more — we are on it",
                                  sys(SystemColor::SecondaryLabel)));
        }
    }
    if (Brand::on("zero_trust") && ztActive) {
        if (ztPaused) {
            menu.add(coloured("⏸ Zero Trust is paused (resumes within the hour)", sys(SystemColor::Orange)));
        } else {
            menu.add(coloured("🛡 Zero Trust is protecting this Mac", sys(SystemColor::Green)));
            if (ztMayPause)
                menu.add(action(Brand::fix("    Pause Zero Trust for 1 hour"), "ztPauseAction", &AppController::ztPauseAction));
        }
    }

    const std::string app(Kind::appName);
    const std::string version(Kind::version);
    if (Kind::isCustomer) {
        if (Brand::on("portal")) {
            menu.add(link("View the Portal", linkOr("portal", "/support")));
            menu.separator();
        }
        Menu options;
        options.add(optionToggle("Pop up when we reply", Config::ticketAlertsKey));
        menu.add(parent("Options", std::move(options)));
        addRmmStatusItems(menu);
        menu.add(action(Brand::fix("Disconnect this Mac"), "signOut", &AppController::signOut));
        addUpdateItem(menu, false);
        menu.add(action(Brand::fix("About " + app + " " + version), "showAbout", &AppController::showAbout));
        return menu;
    }

    if (!menu.items.empty()) menu.separator();
    MenuItem desk = link("Launch Service Desk", linkOr("desk", "/admin/qvpsa"));
    desk.bold = true;
    menu.add(desk);
    if (auto tools = Json::str(links, "tools"); !tools.empty()) menu.add(link("Open IT Tools", tools));
    if (auto rmmLink = Json::str(links, "rmm"); !rmmLink.empty()) menu.add(link("DO DUV", rmmLink));
    if (Brand::on("tickets")) menu.add(myTicketsItem());
    if (auto chats = Json::str(links, "chats"); !chats.empty()) {
        MenuItem item = link(waitingChats > 0 ? "Chats waiting (" + dec(waitingChats) + ")" : "Chats", chats);
        item.bold = waitingChats > 0;
        menu.add(item);
    }
    if (auto calls = Json::str(links, "calls"); !calls.empty()) menu.add(link("Call Log", calls));
    if (auto tray = Json::str(links, "tray"); !tray.empty()) menu.add(link("This Mac's connection", tray));
    menu.separator();

    Menu options;
    MenuItem openCalls = action("Open the call screen when my phone rings", "toggleOpenCalls", &AppController::toggleOpenCalls);
    openCalls.state = Config::openCalls() ? platform::ItemState::On : platform::ItemState::Off;
    options.add(openCalls);
    options.add(optionToggle("Pop up incoming calls", Config::popupCallsKey));
    options.add(optionToggle("Pop up call reminders", Config::popupRemindersKey));
    options.add(optionToggle("Pop up tickets assigned to me", Config::ticketAlertsKey));
    options.separator();
    Menu themes;
    const Theme::Mode current = Theme::mode();
    for (auto [title, mode] : {std::pair{"Light", Theme::Mode::light}, std::pair{"Dark", Theme::Mode::dark},
                               std::pair{"Cyberpunk", Theme::Mode::cyberpunk}}) {
        MenuItem item = action(title, "setTheme", &AppController::setTheme, Theme::rawValue(mode));
        item.state = mode == current ? platform::ItemState::On : platform::ItemState::Off;
        themes.add(item);
    }
    options.add(parent("Theme", std::move(themes)));
    options.separator();
    std::string server = Config::server();
    for (size_t at; (at = server.find("https://")) != std::string::npos;) server.erase(at, 8);
    options.add(MenuItem::label(Brand::fix("Server: " + server)));
    menu.add(parent("Options", std::move(options)));

    addRmmStatusItems(menu);
    menu.add(action(Brand::fix("Sign Out"), "signOut", &AppController::signOut));
    menu.separator();
    menu.add(link("Log Ticket", linkOr("new", "/admin/qvpsa/new")));
    addFixItems(menu);
    menu.add(action(Brand::fix("About " + app + " Tray " + version), "showAbout", &AppController::showAbout));
    return menu;
}

// ---- main menu ------------------------------------------------------------------------------

void AppController::rebuildMenu() {
    const std::string app(Kind::appName);
    auto fixed = [this](const std::string& title, const char* name, void (AppController::*method)()) {
        return action(Brand::fix(title), name, method);
    };

    Menu menu;
    if (!key_) {
        menu.add(MenuItem::label(Brand::fix(app + "  ·  Not signed in")));
        MenuItem signInItem = fixed(Kind::isCustomer ? "Sign in…" : "Sign In…", "signIn", &AppController::signIn);
        signInItem.bold = true;
        menu.add(signInItem);
        if (Kind::isCustomer) menu.add(fixed("Connect with a code…", "connectWithCode", &AppController::connectWithCode));
        menu.add(fixed("Server…", "chooseServer", &AppController::chooseServer));
        menu.separator();
        menu.add(fixed("Quit " + app, "quit", &AppController::quit));
        currentMenu = std::move(menu);
        return;
    }

    RmmFeature::View rmm = features_.rmm->view();
    const TrayFeatures& f = features_;

    // 1-4: header, secure-connect warning, update offer.
    menu.add(MenuItem::label(
        Brand::fix(app + "  ·  " + (userName.empty() ? std::string("Signed in") : "Signed in as " + userName))));
    if (rmm.sgnMissing) {
        MenuItem line = coloured("⚠️ QV Secure Connect is missing on this Mac", sys(SystemColor::Red));
        line.toolTip = Brand::fix(rmm::sgnMissingText);
        menu.add(line);
        if (Brand::on("tickets"))
            menu.add(action(Brand::fix("    Log a ticket about it"), "openSgnHelp", &AppController::openSgnHelp));
    }
    if (!Kind::isCustomer) addUpdateItem(menu, true);
    menu.separator();

    // 5: VPN.
    VpnFeature::View vpn = f.vpn->view();
    if (Brand::on("vpn") && vpn.assigned) {
        menu.add(vpnStatusItem(vpn));
        if (vpn.armed && vpn.state == "on") {
            menu.add(MenuItem::label("     🔒 Always-on — enforced by your administrator"));
        } else if (vpn.armed) {
            menu.add(fixed("     Connect", "vpnConnect", &AppController::vpnConnect));
        } else if (vpn.state == "on") {
            Menu snooze;
            for (auto [title, minutes] : {std::pair{"15 minutes", 15}, std::pair{"30 minutes", 30}, std::pair{"1 hour", 60},
                                          std::pair{"2 hours", 120}, std::pair{"4 hours", 240},
                                          std::pair{"Until next reboot", -1}})
                snooze.add(action(title, "vpnSnooze", &AppController::vpnSnooze, minutes));
            menu.add(parent("Disconnect the VPN for…", std::move(snooze)));
            menu.add(fixed("     Turn the VPN off", "vpnDisconnect", &AppController::vpnDisconnect));
        } else if (vpn.state == "snoozed") {
            menu.add(fixed("     Reconnect now", "vpnConnect", &AppController::vpnConnect));
        } else {
            menu.add(fixed("     Connect", "vpnConnect", &AppController::vpnConnect));
        }
    }

    // 6: web filter.
    bool webfilterShown = Brand::on("web_filter") && rmm.webfilterEnabled;
    auto& wf = *f.webfilter;
    if (webfilterShown) {
        const bool forwarder = f.rmm->needsDnsForwarder();
        const bool active = forwarder && f.dnsProxy->isActive();
        const bool paused = wf.isPaused();
        const bool released = wf.isReleased();
        const std::string& s = rmm.webfilterState;
        if (paused)
            menu.add(plainLine("⏸ Web filtering: Paused · " + wf.pauseRemainingLabel() + " left", darkRed()));
        else if (forwarder && active)
            menu.add(plainLine("🛡 Web filtering: Active", UiColor::fixed(Theme::accent())));
        else if (forwarder)
            menu.add(plainLine("⚠️ Web filtering: Not active", darkRed()));
        else if (s == "on")
            menu.add(plainLine("🛡 Web filtering: Active", UiColor::fixed(Theme::accent())));
        else if (s == "off")
            menu.add(plainLine("⚠️ Web filtering: Not active", darkRed()));
        else
            menu.add(plainLine("Web filtering: checking…", sys(SystemColor::SecondaryLabel)));

        // The install rows, each only where the component that does the work is built.
        const bool profileBuilt = f.webfilterProfile->present();
        const bool forwarderBuilt = f.dnsProxy->present();
        const MenuItem ticket = link("    Log a ticket about it", linkOr("new", Kind::isCustomer ? "/support/new" : "/admin/qvpsa/new"));
        if (!forwarder || active || paused || released) {
            if (!paused && !released && s == "off" && (forwarder ? forwarderBuilt : profileBuilt)) {
                menu.add(fixed("    Turn on web filtering on this Mac…", "webfilterInstallAction",
                               &AppController::webfilterInstallAction));
                menu.add(ticket);
            }
        } else if (forwarderBuilt) {
            std::string title = f.dnsProxy->installedButStale() ? "    Update web filtering on this Mac (important fix)…"
                                : s == "on"                     ? "    Switch this Mac to the new web filter…"
                                                                : "    Turn on web filtering on this Mac…";
            menu.add(fixed(title, "webfilterInstallAction", &AppController::webfilterInstallAction));
            if (s == "off") menu.add(ticket);
        }
        const bool inForce = forwarder ? f.dnsProxy->isActive() : s == "on";
        if (inForce && profileBuilt && !f.webfilterProfile->caTrusted())
            menu.add(fixed("    Fix block-page certificate…", "webfilterFixCertAction", &AppController::webfilterFixCertAction));
        if (rmm.webfilterMayPause && wf.present()) {
            if (paused) {
                menu.add(fixed("    Resume web filter now…", "webfilterResumeAction", &AppController::webfilterResumeAction));
            } else {
                Menu presets;
                for (const auto& p : wf.presets())
                    presets.add(action(p.label, "webfilterPauseAction", &AppController::webfilterPauseAction, p.seconds));
                menu.add(parent("    Pause web filter…", std::move(presets)));
            }
        }
    }

    // 7: public Wi-Fi.
    if (Brand::on("wifi_signin")) {
        const MenuItem signIn = fixed("🌐 Public Wi-Fi sign-in (no password needed)…", "joinPublicWifi",
                                      &AppController::joinPublicWifi);
        if (webfilterShown && wf.present()) {
            if (wf.isReleased())
                menu.add(fixed("🌐 Web filtering back on now (" + wf.releaseRemainingLabel() + " left)",
                               "captiveReenableAction", &AppController::captiveReenableAction));
            else
                menu.add(signIn);
        } else if (vpn.assigned) {
            menu.add(signIn);
        }
    }

    // 8: screen time.
    ScreenTimeFeature::View st = f.screenTime->view();
    if (st.enabled) {
        UiColor colour = st.blocks()           ? sys(SystemColor::Red)
                         : st.state == "warn" ? sys(SystemColor::Orange)
                                              : sys(SystemColor::Green);
        menu.add(coloured(f.screenTime->menuLine(st), colour));
        MenuItem ask = fixed("    Ask for more time…", "askMoreTimeAction", &AppController::askMoreTimeAction);
        if (!st.blocks()) {
            if (st.state == "warn" && !st.requestPending) menu.add(ask);
        } else if (st.requestPending) {
            menu.add(coloured("    Asked for more time — waiting for an answer", sys(SystemColor::SecondaryLabel)));
        } else {
            menu.add(ask);
        }
        if (!st.filteringActive)
            menu.add(coloured("    Web filtering isn’t active, so screen time can’t block web pages", sys(SystemColor::Orange)));
    }

    // 9-12: notice, low disk, monitoring and remote-support permissions.
    if (f.consent->required()) {
        menu.add(coloured("⚠️ Please review the monitoring notice", sys(SystemColor::Orange)));
        menu.add(fixed("    Review the notice…", "reviewConsentAction", &AppController::reviewConsentAction));
    }
    if (lowDiskGB > 0) {
        menu.add(coloured("⚠️ Low disk space — " + dec(lowDiskGB) + " GB free", sys(SystemColor::Orange)));
        if (offersFix("fixClearTemp")) menu.add(fixAction(Brand::fix("    Clear temporary files…"), "fixClearTemp"));
    }
    if (f.shots->isOn() && !f.shots->hasPermission())
        menu.add(fixed("Turn on screen recording for monitoring…", "monitoringPermissionAction",
                       &AppController::monitoringPermissionAction));
    if (!f.permissions->allGranted())
        menu.add(fixed("Set up remote support permissions…", "openRemotePermissions", &AppController::openRemotePermissions));

    // 13: conversations and tickets.
    const bool assistant = assistantOn && Brand::on("assistant") && f.conversations->hasAssistant();
    if (!Kind::isCustomer) {
        if (assistant) menu.add(fixed("✨ Ask " + assistantName + " about this Mac", "openAssistant", &AppController::openAssistant));
        if (Brand::on("team_chat") && f.conversations->hasChat()) {
            MenuItem chat = fixed(teamUnread > 0 ? "Chat to Colleagues (" + dec(teamUnread) + ")" : "Chat to Colleagues",
                                  "openTeamChat", &AppController::openTeamChat);
            chat.bold = teamUnread > 0;
            menu.add(chat);
        }
    } else {
        if (assistant) {
            MenuItem ask = fixed("✨ Ask " + assistantName + " for help", "openAssistant", &AppController::openAssistant);
            ask.bold = true;
            menu.add(ask);
        }
        if (Brand::on("chat")) menu.add(link("Send us a Message", linkOr("chat", "/support/chat")));
        if (Brand::on("tickets")) menu.add(myTicketsItem());
    }

    // 14: admin rights.
    if (Brand::on("elevation")) {
        if (elevateActiveSecs > 0)
            menu.add(coloured("🔑 Admin rights active — " + formatLeft(elevateActiveSecs) + " left", sys(SystemColor::Green)));
        else if (elevatePendingSecs > 0)
            menu.add(coloured("⏳ Waiting for approval — " + formatLeft(elevatePendingSecs) + " left", sys(SystemColor::Orange)));
        else if (mayRequestAdmin)
            menu.add(fixed("🔑 Request admin rights…", "requestAdminAction", &AppController::requestAdminAction));
    }

    // 15: the Security Centre, or the overflow menu where it is switched off or not built.
    if (Brand::on("security_centre") && f.securityCentre->present())
        menu.add(fixed("Security Centre…", "openSecurityDetails", &AppController::openSecurityDetails));
    else
        menu.add(parent("More", overflowMenu()));
    menu.separator();

    // 17: tickets and fixes.
    if (Kind::isCustomer) {
        if (Brand::on("tickets")) {
            MenuItem log = link("Log a Ticket", linkOr("new", "/support/new"));
            log.bold = !assistant;
            menu.add(log);
        }
        addFixItems(menu);
    } else {
        if (Brand::on("tickets")) menu.add(link("Log Ticket", linkOr("new", "/admin/qvpsa/new")));
        addFixItems(menu);
        menu.add(fixed("About " + app + " Tray " + std::string(Kind::version), "showAbout", &AppController::showAbout));
    }

    // 18.
    menu.separator();
    menu.add(fixed("Quit " + app, "quit", &AppController::quit));
    currentMenu = std::move(menu);
}
