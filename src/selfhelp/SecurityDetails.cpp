#include "selfhelp/SecurityDetails.h"

#include "main/Brand.h"
#include "main/Kind.h"
#include "main/Theme.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "selfhelp/Strings.h"

#include <algorithm>
#include <cmath>
#include <map>

using namespace platform;
using selfhelp::lower;
using selfhelp::startsWith;

namespace {

constexpr double kCardHeight = 108;
constexpr double kGap = 14;
constexpr double kWidth = 720;
constexpr char kUnit = '\x1f';
constexpr char kRecord = '\x1e';

std::vector<SecurityDetails::CardInfo> parseSnapshotCards(const nlohmann::json& snap) {
    std::vector<SecurityDetails::CardInfo> cards;
    auto it = snap.find("cards");
    if (it == snap.end() || !it->is_array()) return cards;
    for (const auto& c : *it) if (!c.is_object()) return {};
    for (const auto& c : *it) {
        auto s = [&](const char* k) { return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : ""; };
        cards.push_back({s("icon"), s("title"), s("status"), SecurityDetails::dotWordColour(s("dot")), nullptr});
    }
    return cards;
}

std::vector<rmm::TrayShortcut> parseSnapshotShortcuts(const nlohmann::json& snap) {
    std::vector<rmm::TrayShortcut> links;
    auto it = snap.find("shortcuts");
    if (it == snap.end() || !it->is_array()) return links;
    for (const auto& c : *it) if (!c.is_object()) return {};
    for (const auto& c : *it) {
        auto s = [&](const char* k) { return c.contains(k) && c[k].is_string() ? c[k].get<std::string>() : ""; };
        rmm::TrayShortcut t{s("label"), s("icon"), s("url")};
        if (!t.label.empty() && !t.url.empty()) links.push_back(std::move(t));
    }
    return links;
}

// Addresses from the server open only when they are http or https.
bool openable(const std::string& url) {
    const std::string l = lower(url);
    return (startsWith(l, "http://") || startsWith(l, "https://")) && isValidUrl(url);
}

} // namespace

struct SecurityDetails::Gathered {
    std::vector<CardInfo> cards;
    std::vector<rmm::TrayShortcut> links;
    bool showLinks = true;
    bool scShortcuts = true;
};

// ---- tables ---------------------------------------------------------------------------------

const std::vector<std::string>& SecurityDetails::cardOrder() {
    static const std::vector<std::string> order = {"Web Filtering",     "LAN Zero Trust", "VPN",
                                                   "Cyber Essentials",  "Backup",         "Managed Antivirus",
                                                   "Device Health",     "Threat Response", "Firewall",
                                                   "ZTNA"};
    return order;
}

UiColor SecurityDetails::qvOrange() {
    static const UiColor c = UiColor::fixed(Color{241 / 255.0, 90 / 255.0, 34 / 255.0, 1});
    return c;
}

std::string SecurityDetails::toneColour(const std::string& tone) {
    if (tone == "good") return "green";
    if (tone == "warn") return "orange";
    if (tone == "bad") return "red";
    return "secondary";
}

std::string SecurityDetails::dotWordColour(const std::string& word) {
    if (word == "green") return "green";
    if (word == "amber") return "orange";
    if (word == "red") return "red";
    return "secondary";
}

UiColor SecurityDetails::colour(const std::string& dot) {
    if (dot == "green") return UiColor::named(SystemColor::Green);
    if (dot == "orange") return UiColor::named(SystemColor::Orange);
    if (dot == "red") return UiColor::named(SystemColor::Red);
    return UiColor::named(SystemColor::SecondaryLabel);
}

std::string SecurityDetails::shortcutSymbol(const std::string& icon) {
    static const std::map<std::string, std::string> table = {
        {"ticket", "ticket"},       {"portal", "person.badge.key"},   {"globe", "globe"},
        {"shield", "shield.lefthalf.filled"}, {"book", "book"},       {"phone", "phone"},
        {"envelope", "envelope"},   {"chat", "bubble.left"},          {"star", "star"},
        {"download", "arrow.down.circle"},    {"wrench", "wrench.and.screwdriver"}};
    auto it = table.find(icon);
    return it == table.end() ? "link" : it->second;
}

double SecurityDetails::neededHeight(size_t cards, bool shortcutsOn) {
    const size_t rows = std::max<size_t>(1, (cards + 1) / 2);
    return double(rows) * kCardHeight + double(rows - 1) * kGap + 56 + (shortcutsOn ? 150 : 60);
}

// ---- construction -------------------------------------------------------------------------------

SecurityDetails::SecurityDetails(std::string userName, std::string hostName, Sources sources)
    : userName_(std::move(userName)), hostName_(std::move(hostName)), sources_(std::move(sources)) {}

SecurityDetails::~SecurityDetails() {
    for (auto t : tokens_) notificationCenter().remove(t);
}

std::shared_ptr<SecurityDetails> SecurityDetails::create(std::string userName, std::string hostName, Sources sources) {
    std::shared_ptr<SecurityDetails> w(new SecurityDetails(std::move(userName), std::move(hostName), std::move(sources)));
    w->cardStack_ = StackView::make(StackView::Axis::Vertical, kGap);
    w->cardStack_->identifier = "cards";
    w->shortcutRow_ = StackView::make(StackView::Axis::Horizontal, 12);
    w->shortcutRow_->identifier = "shortcuts";
    w->shortcutRow_->alignment = StackView::Alignment::CenterY;
    w->shortcutRow_->distribution = StackView::Distribution::FillEqually;
    w->separator_ = View::make();
    w->separator_->identifier = "separator";
    w->window_ = UiWindow::make(Brand::fix(std::string(Kind::appName) + " · Security Centre"), {kWidth, 500},
                                UiWindow::Titled | UiWindow::Closable | UiWindow::Miniaturizable);
    w->window_->minSize = {640, 420};
    Theme::apply(w->window_.get());
    w->buildUI();
    w->loadSnapshot();
    w->refresh();
    std::weak_ptr<SecurityDetails> weak = w;
    auto& nc = notificationCenter();
    w->tokens_.push_back(nc.observe(
        rmm::changedNotification,
        [weak] {
            if (auto s = weak.lock()) s->refresh();
        },
        &dispatch().main()));
    w->tokens_.push_back(nc.observe(
        Theme::changed,
        [weak] {
            if (auto s = weak.lock()) s->themeChanged();
        },
        &dispatch().main()));
    return w;
}

void SecurityDetails::show() { window_->makeKeyAndOrderFront(); }

void SecurityDetails::buildUI() {
    auto content = window_->contentView();
    if (!content) return;
    content->flipped = true;  // laid out from the top; the window grows and shrinks at the bottom

    auto header = View::make({20, 16, kWidth - 40, 30});
    header->identifier = "header";
    header->flipped = true;
    std::weak_ptr<SecurityDetails> weak = weak_from_this();
    auto menu = Button::make("", [weak](Button& b) {
        if (auto s = weak.lock())
            if (s->onHamburger) s->onHamburger(b);
    });
    menu->identifier = "menu";
    menu->bezel = Button::Bezel::Borderless;
    menu->image = "line.3.horizontal";
    menu->imageDescription = "Menu";
    menu->toolTip = "More…";
    menu->tint = UiColor::named(SystemColor::Label);
    menu->setFrame({0, 3, 28, 24});
    header->addSubview(menu);

    titleLabel_ = Label::make("Security Centre", Font::system(15, FontWeight::Semibold));
    titleLabel_->identifier = "title";
    titleLabel_->setFrame({36, 5, 300, 20});
    header->addSubview(titleLabel_);

    moon_ = Button::make(Theme::moonTitle(window_.get()), [weak](Button&) {
        if (auto s = weak.lock()) Theme::toggle(s->window_.get());
    });
    moon_->identifier = "theme";
    moon_->bezel = Button::Bezel::Borderless;
    moon_->font = Font::system(15);
    moon_->toolTip = "Light or dark mode";
    moon_->tint = UiColor::named(SystemColor::Label);
    moon_->setFrame({header->frame().width - 20 - 28, 3, 28, 24});
    header->addSubview(moon_);

    hostLabel_ = Label::make(hostName_, Font::system(13, FontWeight::Medium), UiColor::named(SystemColor::SecondaryLabel));
    hostLabel_->identifier = "host";
    hostLabel_->align = TextAlign::Right;
    hostLabel_->setFrame({header->frame().width - 20 - 28 - 12 - 260, 6, 260, 18});
    header->addSubview(hostLabel_);
    content->addSubview(header);

    cardStack_->alignment = StackView::Alignment::Leading;
    cardStack_->distribution = StackView::Distribution::Fill;
    cardStack_->setFrame({20, 56, kWidth - 40, kCardHeight});
    content->addSubview(cardStack_);
    separator_->layer.fill = UiColor::named(SystemColor::Separator);
    content->addSubview(separator_);
    content->addSubview(shortcutRow_);
    styleHeading();
}

void SecurityDetails::styleHeading() {
    if (Theme::isCyber()) {
        titleLabel_->color = UiColor::fixed(Theme::cyan());
        titleLabel_->textShadow = UiColor::fixed(Color{Theme::cyan().r, Theme::cyan().g, Theme::cyan().b, 0.9});
        titleLabel_->textShadowRadius = 7;
    } else {
        titleLabel_->color.reset();
        titleLabel_->textShadow.reset();
        titleLabel_->textShadowRadius = 0;
    }
}

void SecurityDetails::themeChanged() {
    Theme::apply(window_.get());
    styleHeading();
    moon_->setTitle(Theme::moonTitle(window_.get()));
    lastCardSig_.reset();
    lastShortcutSig_.reset();
    refresh();
}

void SecurityDetails::loadSnapshot() {
    auto snap = defaults().get(rmm::snapshotKey);
    if (!snap || !snap->is_object()) return;
    auto cards = parseSnapshotCards(*snap);
    auto links = parseSnapshotShortcuts(*snap);
    if (cards.empty() && links.empty()) return;
    snapshotCards_ = std::move(cards);
    snapshotShortcuts_ = std::move(links);
    auto show = snap->find("showShortcuts");
    snapshotShowShortcuts_ = show == snap->end() || !show->is_boolean() || show->get<bool>();
}

// ---- gathering ----------------------------------------------------------------------------------

std::vector<SecurityDetails::CardInfo> SecurityDetails::gatherCards() {
    return gather(sources_.state ? sources_.state() : rmm::State{});
}

std::vector<SecurityDetails::CardInfo> SecurityDetails::gather(const rmm::State& s) {
    std::vector<CardInfo> cards;
    std::weak_ptr<SecurityDetails> weak = weak_from_this();
    auto add = [&](const char* icon, const char* title, std::string status, std::string dot) {
        cards.push_back({icon, title, std::move(status), std::move(dot), nullptr});
    };

    if (s.webfilterEnabled && s.scWebFilter) {
        if (sources_.webfilterPaused && sources_.webfilterPaused())
            add("shield.lefthalf.filled", "Web Filtering",
                "Paused · " + (sources_.webfilterRemaining ? sources_.webfilterRemaining() : "") + " left", "orange");
        else if (s.webfilterState == "on")
            add("shield.lefthalf.filled", "Web Filtering", "Active", "green");
        else if (s.webfilterState == "off")
            add("shield.lefthalf.filled", "Web Filtering", "Not active", "orange");
        else
            add("shield.lefthalf.filled", "Web Filtering", "Checking…", "secondary");
    }
    if (s.lanztOn && s.scZeroTrust && sources_.lanztCard) {
        if (auto st = sources_.lanztCard()) {
            const std::string status = st->second;
            cards.push_back({"lock.laptopcomputer", "LAN Zero Trust", status, dotWordColour(st->first), [weak, status] {
                                 if (auto w = weak.lock()) w->lanztTapped(status);
                             }});
        }
    }
    if (s.scVpn && sources_.vpn) {
        const rmm::VpnView v = sources_.vpn();
        if (v.assigned) {
            add("lock.shield", "VPN", v.statusLine(), v.state == "on" ? "green" : "orange");
        }
    }
    if (!s.complianceState.empty() && s.scCompliance) {
        const std::string& c = s.complianceState;
        add("checkmark.seal", "Cyber Essentials",
            c == "ok" ? "Compliant · CE+ ready" : c == "warn" ? "Minor warnings" : "Not compliant",
            c == "ok" ? "green" : c == "warn" ? "orange" : "red");
    }
    if (!s.avTone.empty() && s.scAntivirus) add("checkmark.shield", "Managed Antivirus", s.avLabel, toneColour(s.avTone));
    if (s.healthScore >= 0 && s.scDeviceHealth)
        add("waveform.path.ecg", "Device Health", s.healthGrade + " · " + std::to_string(s.healthScore) + "/100",
            toneColour(s.healthTone));
    if (s.threatScore >= 0 && s.scThreatResponse)
        add("bolt.shield", "Threat Response", s.threatGrade + " · " + std::to_string(s.threatScore) + "/100",
            toneColour(s.threatTone));
    if (!s.fwTone.empty() && s.scFirewall) add("network", "Firewall", s.fwLabel, toneColour(s.fwTone));
    if (!s.ztnaTone.empty() && s.scZtna) add("link", "ZTNA", s.ztnaLabel, toneColour(s.ztnaTone));
    if (s.backupState && !s.backupState->state.empty() && s.scBackup) {
        const std::string& b = s.backupState->state;
        add("externaldrive.badge.timemachine", "Backup", s.backupState->label,
            b == "ok" ? "green" : b == "stale" ? "orange" : b == "fail" ? "red" : "secondary");
    }
    return cards;
}

void SecurityDetails::refresh() {
    const uint64_t generation = ++refreshGeneration_;
    std::weak_ptr<SecurityDetails> weak = weak_from_this();
    dispatch().global().async([weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        Gathered g;
        // One copy of the agent's state serves the whole gathering.
        const rmm::State s = self->sources_.state ? self->sources_.state() : rmm::State{};
        const auto live = self->gather(s);
        // Snapshot cards first, each replaced by a live card of its title.
        std::map<std::string, CardInfo> byTitle;
        for (const auto& c : self->snapshotCards_) byTitle[c.title] = c;
        for (const auto& c : live) byTitle[c.title] = c;
        for (const auto& title : cardOrder()) {
            auto it = byTitle.find(title);
            if (it == byTitle.end()) continue;
            g.cards.push_back(it->second);
            byTitle.erase(it);
        }
        for (const auto& c : live)
            if (auto it = byTitle.find(c.title); it != byTitle.end()) {
                g.cards.push_back(it->second);
                byTitle.erase(it);
            }
        if (!s.trayShortcuts.empty()) {
            g.links = s.trayShortcuts;
            g.showLinks = s.scShortcuts;
        } else {
            g.links = self->snapshotShortcuts_;
            g.showLinks = self->snapshotShowShortcuts_;
        }
        g.scShortcuts = s.scShortcuts;
        self.reset();  // the window may go while the result waits for the main queue
        dispatch().main().async([weak, generation, g = std::move(g)]() mutable {
            if (auto w = weak.lock()) w->apply(generation, std::move(g));
        });
    });
}

// ---- the main-queue half ------------------------------------------------------------------------

void SecurityDetails::apply(uint64_t generation, Gathered g) {
    ++settled_;
    // An older gathering that finishes after a newer one never replaces what it showed.
    if (generation < appliedGeneration_) return;
    appliedGeneration_ = generation;

    std::string sig;
    for (size_t i = 0; i < g.cards.size(); ++i) {
        const auto& c = g.cards[i];
        if (i) sig += kRecord;
        sig += c.icon + kUnit + c.title + kUnit + c.status + kUnit + c.dot;
    }
    if (sig != lastCardSig_) {
        lastCardSig_ = sig;
        ++cardBuilds_;
        cardStack_->removeAllSubviews();
        const double width = cardStack_->frame().width;
        const double half = (width - kGap) / 2;
        for (size_t i = 0; i < g.cards.size(); i += 2) {
            auto row = StackView::make(StackView::Axis::Horizontal, kGap);
            row->distribution = StackView::Distribution::FillEqually;
            row->alignment = StackView::Alignment::Top;
            row->setFrame({0, 0, width, kCardHeight});
            const bool pair = i + 1 < g.cards.size();
            auto first = card(g.cards[i]);
            first->setFrameSize(pair ? half : width, kCardHeight);
            row->addArranged(first);
            if (pair) {
                auto second = card(g.cards[i + 1]);
                second->setFrameSize(half, kCardHeight);
                second->setFrameOrigin(half + kGap, 0);
                row->addArranged(second);
            }
            cardStack_->addArranged(row);
        }
        const size_t rows = std::max<size_t>(1, (g.cards.size() + 1) / 2);
        const double stackHeight = double(rows) * kCardHeight + double(rows - 1) * kGap;
        cardStack_->setFrameSize(width, stackHeight);
        separator_->setFrame({20, 56 + stackHeight + 20, kWidth - 40, 1});
        shortcutRow_->setFrame({20, 56 + stackHeight + 20 + 1 + 16, kWidth - 40, 56});

        const double needed = neededHeight(g.cards.size(), g.scShortcuts);
        const double delta = needed - window_->contentSize().height;
        Rect f = window_->frame();
        if (std::fabs(delta) > 1 || f.width < 719) {
            window_->setFrame({f.x, f.y - delta, f.width < 719 ? kWidth : f.width, f.height + delta});
        }
    }

    std::string linkSig = g.showLinks ? "1" : "0";
    for (const auto& l : g.links) linkSig += kRecord + l.label + kUnit + l.icon + kUnit + l.url;
    if (linkSig == lastShortcutSig_) return;
    lastShortcutSig_ = linkSig;
    ++shortcutBuilds_;
    shortcutRow_->removeAllSubviews();
    separator_->setHidden(!g.showLinks);
    shortcutRow_->setHidden(!g.showLinks);
    if (!g.showLinks) return;
    if (g.links.empty()) {
        auto none = Label::make(Brand::fix("No quick links set in DO DUV yet."), Font::system(12),
                                UiColor::named(SystemColor::TertiaryLabel));
        none->identifier = "no-links";
        none->setFrame({0, 0, kWidth - 40, 16});
        shortcutRow_->addArranged(none);
        return;
    }
    const double each = (kWidth - 40 - 12 * double(g.links.size() - 1)) / double(g.links.size());
    double x = 0;
    for (const auto& l : g.links) {
        auto b = buildShortcutButton(l);
        b->setFrame({x, 0, each, 56});
        shortcutRow_->addArranged(b);
        x += each + 12;
    }
}

std::shared_ptr<View> SecurityDetails::card(const CardInfo& info) {
    auto v = View::make({0, 0, 333, kCardHeight});
    v->identifier = "card " + info.title;
    v->flipped = true;
    v->toolTip = info.onTap ? "Click for options" : "Click for an explanation";
    if (info.onTap) {
        v->onClick = info.onTap;
    } else {
        std::weak_ptr<SecurityDetails> weak = weak_from_this();
        const std::string title = info.title, status = info.status;
        v->onClick = [weak, title, status] {
            if (auto w = weak.lock()) w->showExplanation(title, status);
        };
    }
    v->layer.cornerRadius = 10;
    v->layer.borderWidth = 1;
    if (Theme::isCyber()) {
        v->layer.fill = UiColor::fixed(Theme::surface());
        v->layer.border = UiColor::fixed(Theme::cyan());
        v->layer.borderAlpha = 0.7;
        v->layer.clips = false;
        v->layer.shadow = UiColor::fixed(Theme::cyan());
        v->layer.shadowRadius = 9;
        v->layer.shadowOpacity = 0.5;
    } else {
        v->layer.fill = UiColor::named(SystemColor::ControlBackground);
        v->layer.border = UiColor::named(SystemColor::Separator);
        v->layer.shadowOpacity = 0;
    }
    auto icon = ImageView::make(info.icon, info.title);
    icon->identifier = "icon";
    icon->tint = Theme::isCyber() ? UiColor::fixed(Theme::cyan()) : UiColor::named(SystemColor::SecondaryLabel);
    icon->setFrame({16, 16, 28, 28});
    v->addSubview(icon);
    auto title = Label::make(info.title, Font::system(14, FontWeight::Semibold));
    title->identifier = "title";
    title->setFrame({56, 16, 260, 18});
    title->autoresizing = Resize::FlexWidth;
    v->addSubview(title);
    auto dot = View::make({56, 16 + 18 + 8 + 3, 10, 10});
    dot->identifier = "dot";
    dot->layer.fill = colour(info.dot);
    dot->layer.cornerRadius = 5;
    v->addSubview(dot);
    auto status = Label::make(info.status, Font::system(12), UiColor::named(SystemColor::SecondaryLabel));
    status->identifier = "status";
    status->setFrame({74, 16 + 18 + 8, 242, 16});
    status->autoresizing = Resize::FlexWidth;
    v->addSubview(status);
    return v;
}

std::shared_ptr<View> SecurityDetails::buildShortcutButton(const rmm::TrayShortcut& link) {
    auto box = View::make({0, 0, 80, 56});
    box->flipped = true;
    std::weak_ptr<SecurityDetails> weak = weak_from_this();
    auto b = Button::make("", [weak](Button& sender) {
        if (auto s = weak.lock()) s->shortcutClicked(sender);
    });
    b->identifier = link.url;
    b->bezel = Button::Bezel::SquareShadowless;
    b->image = shortcutSymbol(link.icon);
    b->imageDescription = link.label;
    b->tint = qvOrange();
    b->setFrame({24, 0, 32, 32});
    box->addSubview(b);
    auto l = Label::make(link.label, Font::system(12));
    l->align = TextAlign::Center;
    l->setFrame({0, 38, 80, 16});
    box->addSubview(l);
    return box;
}

void SecurityDetails::shortcutClicked(Button& sender) {
    if (openable(sender.identifier)) ui().openURL(sender.identifier);
}

void SecurityDetails::alertOnWindow(const std::string& title, const std::string& text) {
    Alert a;
    a.message = title;
    a.informative = text;
    a.buttons = {"OK"};
    a.style = AlertStyle::Informational;
    ui().activate();
    ui().beginSheet(*window_, a, nullptr);
}

void SecurityDetails::showExplanation(const std::string& title, const std::string& status) {
    alertOnWindow(title, sources_.explain ? sources_.explain(title, status) : title + ": " + status + ".");
}

void SecurityDetails::lanztTapped(const std::string& status) {
    const rmm::State s = sources_.state ? sources_.state() : rmm::State{};
    if (s.lanztCanPause && sources_.lanztPauseSheet) {
        std::weak_ptr<SecurityDetails> weak = weak_from_this();
        sources_.lanztPauseSheet([weak] {
            if (auto w = weak.lock()) w->refresh();
        });
    } else if (s.lanztPauseMode == "locked" && sources_.lanztLockedNote) {
        const auto note = sources_.lanztLockedNote();
        alertOnWindow(note.first, note.second);
    } else {
        showExplanation("LAN Zero Trust", status);
    }
}
