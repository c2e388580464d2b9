#pragma once
// Team chat for the provider's staff: the user's chats with unread counts on the left, the
// open chat's messages on the right, a composer with bold, italic and underline sent as minimal
// HTML, attachments, and a menu to start a chat with a colleague. While the window is on
// screen it polls every 4 s. Main thread only.
#include "main/Json.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Widgets.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ChatWindow : public std::enable_shared_from_this<ChatWindow> {
public:
    static platform::UiColor orange();
    static constexpr double pollInterval = 4.0;
    static constexpr double leftWidth = 220;
    static constexpr double rowHeight = 30;

    static std::shared_ptr<ChatWindow> create(std::string key);
    ~ChatWindow();
    ChatWindow(const ChatWindow&) = delete;
    ChatWindow& operator=(const ChatWindow&) = delete;

    // Brings the window forward, loads the chat list and (re)starts the poll.
    void present();
    void close();
    bool isVisible() const { return window_->isVisible(); }
    std::shared_ptr<platform::UiWindow> window() const { return window_; }
    int64_t openChat() const { return openChat_; }
    int64_t lastMessageId() const { return lastMessageId_; }

    // A message time: "EEE d MMM · HH:mm" in British English, with the year ("yyyy") when it
    // is not this year; in the given time zone (empty: this machine's).
    static std::string time(int64_t unixSeconds, const std::string& zone = "");
    // The composer's text as minimal HTML: <b>, <i> and <u> runs, <br> for line feeds, the
    // whole in <p>…</p>.
    static std::string html(const platform::StyledText& text);

private:
    explicit ChatWindow(std::string key);
    void buildUI();
    void themeChanged();

    void newChat(platform::Button& sender);
    void startWith(int64_t uid);
    void pickChat(platform::Button& row);
    void send();
    void boldPressed() { applyFontTrait(true); }
    void italicPressed() { applyFontTrait(false); }
    // The bold (true) or italic trait, over the selection or for what is typed next.
    void applyFontTrait(bool bold);
    void toggleUnderline();
    void attachPressed();
    void toggleTheme();

    void tick();
    void stopPolling();
    void loadOverview();
    void drawList();
    void loadThread(bool fresh);
    void resetComposer();

    std::string key_;
    std::vector<JsonDict> chats_;
    std::vector<JsonDict> colleagues_;
    int64_t openChat_ = 0;
    int64_t lastMessageId_ = 0;
    // Raised whenever another chat is opened (or the same one afresh): thread replies to
    // requests sent before that are late and dropped.
    uint64_t threadGeneration_ = 0;
    std::shared_ptr<platform::Timer> timer_;
    std::optional<platform::NotificationCenter::Token> themeToken_;

    std::shared_ptr<platform::UiWindow> window_;
    std::shared_ptr<platform::ScrollView> listScroll_;
    std::shared_ptr<platform::View> listContainer_;
    std::shared_ptr<platform::Label> heading_;
    std::shared_ptr<platform::TextView> messages_;
    std::shared_ptr<platform::TextView> composer_;
    std::shared_ptr<platform::Button> moon_;
    platform::Font composerFont_ = platform::Font::system(13);
};
