#pragma once
// The Security Centre: the Mac's managed security state as status cards with a coloured dot,
// and the provider's quick links. It starts from the snapshot the RMM agent stored after its last
// check-in and replaces it card by card as live data arrives; it refreshes on every change the
// agent announces and on theme changes. It changes nothing on the Mac.
//
// Main thread, except the gathering half of refresh(), which reads the agent's guarded copy and
// its neighbours on the global queue. Closures that outlive a call hold the window weakly.
#include "platform/NotificationCenter.h"
#include "platform/Widgets.h"
#include "seams/RmmHandoffs.h"
#include "seams/RmmState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SecurityDetails : public std::enable_shared_from_this<SecurityDetails> {
public:
    // One status card. `dot` names its colour: "green", "orange", "red" or "secondary".
    struct CardInfo {
        std::string icon;
        std::string title;
        std::string status;
        std::string dot;
        std::function<void()> onTap;  // nothing: explain the card
    };

    // What the window reads: the program's agent and its hand-offs; an empty member reads as
    // nothing to show.
    struct Sources {
        std::function<rmm::State()> state;
        std::function<bool()> webfilterPaused;
        std::function<std::string()> webfilterRemaining;
        std::function<rmm::VpnView()> vpn;
        std::function<std::optional<std::pair<std::string, std::string>>()> lanztCard;  // (dot word, text)
        std::function<void(std::function<void()> refresh)> lanztPauseSheet;           // nothing: not offered
        std::function<std::pair<std::string, std::string>()> lanztLockedNote;         // (title, text)
        std::function<std::string(const std::string& title, const std::string& status)> explain;
    };

    static const std::vector<std::string>& cardOrder();
    static platform::UiColor qvOrange();
    // "good", "warn", "bad" → green, orange, red; else secondary.
    static std::string toneColour(const std::string& tone);
    // "green", "amber", "red" → green, orange, red; else secondary.
    static std::string dotWordColour(const std::string& word);
    static platform::UiColor colour(const std::string& dot);
    // The SF Symbol of a quick link's icon word.
    static std::string shortcutSymbol(const std::string& icon);
    // The content height the cards and quick links need.
    static double neededHeight(size_t cards, bool shortcutsOn);

    static std::shared_ptr<SecurityDetails> create(std::string userName, std::string hostName,
                                                   Sources sources = {});
    ~SecurityDetails();
    SecurityDetails(const SecurityDetails&) = delete;
    SecurityDetails& operator=(const SecurityDetails&) = delete;

    std::shared_ptr<platform::UiWindow> window() const { return window_; }
    void show();
    // Set by the opener; called with the menu button.
    std::function<void(platform::View&)> onHamburger;

    void refresh();
    // The live cards in gathering order (any thread).
    std::vector<CardInfo> gatherCards();

    // What is on screen (tests and the tray read it).
    std::shared_ptr<platform::StackView> cardStack() const { return cardStack_; }
    std::shared_ptr<platform::StackView> shortcutRow() const { return shortcutRow_; }
    std::shared_ptr<platform::View> separator() const { return separator_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& userName() const { return userName_; }
    int cardBuilds() const { return cardBuilds_; }
    int shortcutBuilds() const { return shortcutBuilds_; }
    // Refreshes whose main-queue half has run, shown or dropped as stale.
    int settled() const { return settled_; }

private:
    SecurityDetails(std::string userName, std::string hostName, Sources sources);
    std::vector<CardInfo> gather(const rmm::State& s);
    void buildUI();
    void styleHeading();
    void loadSnapshot();
    void themeChanged();
    struct Gathered;
    void apply(uint64_t generation, Gathered g);
    std::shared_ptr<platform::View> card(const CardInfo& info);
    std::shared_ptr<platform::View> buildShortcutButton(const rmm::TrayShortcut& link);
    void shortcutClicked(platform::Button& sender);
    void showExplanation(const std::string& title, const std::string& status);
    void lanztTapped(const std::string& status);
    void alertOnWindow(const std::string& title, const std::string& text);

    std::string userName_;
    std::string hostName_;
    Sources sources_;
    std::shared_ptr<platform::UiWindow> window_;
    std::shared_ptr<platform::StackView> cardStack_;
    std::shared_ptr<platform::StackView> shortcutRow_;
    std::shared_ptr<platform::View> separator_;
    std::shared_ptr<platform::Label> titleLabel_;
    std::shared_ptr<platform::Label> hostLabel_;
    std::shared_ptr<platform::Button> moon_;
    std::vector<platform::NotificationCenter::Token> tokens_;
    std::vector<CardInfo> snapshotCards_;
    std::vector<rmm::TrayShortcut> snapshotShortcuts_;
    bool snapshotShowShortcuts_ = true;
    std::optional<std::string> lastCardSig_;
    std::optional<std::string> lastShortcutSig_;
    uint64_t refreshGeneration_ = 0;
    uint64_t appliedGeneration_ = 0;
    int cardBuilds_ = 0;
    int shortcutBuilds_ = 0;
    int settled_ = 0;
};
