#pragma once
// The AI assistant's chat window: the user describes a problem, the provider's assistant
// answers in one or more rounds with Markdown, help articles, a logged ticket and fixes the
// user can run after confirming them; answers are read aloud while the voice is on. Built once
// per sign-in by the tray, kept, shown again on every open. Main thread only; fixes run on a
// global queue and report back to the main queue.
#include "main/Json.h"
#include "platform/AudioPlayer.h"
#include "platform/NotificationCenter.h"
#include "platform/Widgets.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class AssistantWindow : public std::enable_shared_from_this<AssistantWindow> {
public:
    static inline const std::vector<std::string> starters = {
        "My Mac is slow", "I can't print", "Check for missing updates", "Close an unresponsive app",
        "Restart my Mac", "How do I…", "I want to whitelist a website", "Log a ticket for me"};
    // The text a starter stands for where it differs from its title.
    static std::string starterText(const std::string& title);
    static platform::UiColor orange();
    static platform::UiColor grey();
    // The key of a fix chip's attached value that carries its script.
    static constexpr const char* scriptKey = "qv_fix_script";
    static constexpr const char* voiceSetting = "qv_assistant_voice";
    static constexpr double fixTimeout = 120;

    // Builds the window, writes the greeting, shows the starters and follows theme changes.
    static std::shared_ptr<AssistantWindow> create(std::string key, std::string assistantName, std::string userName,
                                                   std::function<void()> onSecurityCentre);
    ~AssistantWindow();
    AssistantWindow(const AssistantWindow&) = delete;
    AssistantWindow& operator=(const AssistantWindow&) = delete;

    // Set by the tray right after creation: pops its overflow menu up at the given button.
    std::function<void(platform::View&)> onHamburger;

    // Activates the application, shows the window centred and puts the cursor in the input.
    void present();
    // Closes the window (it stays built until released).
    void close();

    std::shared_ptr<platform::UiWindow> window() const { return window_; }
    bool busy() const { return busy_; }
    const std::vector<JsonDict>& turns() const { return turns_; }
    bool voiceOn() const { return voiceOn_; }

    // ---- fixes ----
    // Runs the script as the signed-in user with /bin/zsh from a private temporary file and
    // returns what it printed, shaped for the transcript and the assistant. Blocks; never on the
    // main thread. `timeout` is two minutes except in tests.
    static std::string runLocally(const std::string& script, double timeout = fixTimeout);

    // ---- voice ----
    // The answer's Markdown as plain speakable text (links by their labels, marks dropped,
    // white space folded, at most 1200 characters).
    static std::string voiceSpeakable(const std::string& markdown);
    // The first sentence (within 16 to 181 characters) and the rest.
    static std::pair<std::string, std::string> leadAndRest(const std::string& speakable);

private:
    AssistantWindow(std::string key, std::string assistantName, std::string userName,
                    std::function<void()> onSecurityCentre);
    void buildUI();
    void themeChanged();

    // Actions.
    void sendPressed();
    void starterPressed(platform::Button& chip);
    void startTyping(platform::Button& chip);
    void securityPressed();
    void hamburgerPressed(platform::Button& button);
    void toggleTheme();
    void fixPressed(platform::Button& chip);
    bool doCommand(const std::string& command);
    bool clickedOnLink(const std::string& link);

    // The conversation.
    void line(const std::string& who, const std::string& text, const platform::UiColor& colour);
    void appendHeading(const std::string& who, const platform::UiColor& colour);
    void say(const std::string& text);
    void ask(const std::string& text);
    void round(std::optional<JsonDict> state, int n);
    void answered(int status, const std::optional<JsonDict>& reply);
    std::shared_ptr<platform::Button> chip(const std::string& title);
    void clearChips();
    void showStarters();
    void relayout();

    // Voice.
    void speak(const std::string& text);
    void stopVoice();
    void toggleVoice();
    void paintVoice();
    void playData(const std::string& bytes, bool isLead, int seq);
    void audioPlayerDidFinishPlaying(bool successfully);
    void maybePlayRest(int seq);

    std::string key_;
    std::string assistantName_;
    std::string userName_;
    std::function<void()> onSecurityCentre_;
    std::vector<JsonDict> turns_;
    bool busy_ = false;
    std::optional<platform::NotificationCenter::Token> themeToken_;

    std::shared_ptr<platform::UiWindow> window_;
    std::shared_ptr<platform::TextView> said_;
    std::shared_ptr<platform::TextView> write_;
    std::shared_ptr<platform::Button> send_;
    std::shared_ptr<platform::View> actions_;
    std::shared_ptr<platform::Label> status_;
    std::vector<std::shared_ptr<platform::Button>> chips_;
    std::shared_ptr<platform::Button> moon_;
    std::shared_ptr<platform::Button> burger_;
    std::shared_ptr<platform::Button> voiceBtn_;

    bool voiceOn_ = true;
    std::shared_ptr<platform::AudioPlayer> voicePlayer_;
    int voiceSeq_ = 0;
    int playingSeq_ = 0;
    bool playingIsLead_ = false;
    bool leadFinished_ = false;
    bool restReady_ = false;
    bool restPlayed_ = false;
    std::optional<std::string> restData_;
};
