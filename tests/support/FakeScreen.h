#pragma once
// Scripted twins of the platform's screen and input, recording what they are asked.
//
//   auto screen = std::make_shared<qvtest::FakeScreen>();   // one 1440 × 900 main display (id 1)
//   screen->setPicture(1, qvtest::FakeScreen::solid(1440, 900, 0x336699));
//   auto previous = platform::setScreen(screen);
//
// A capture stream delivers the display's picture at once when it starts and again on every
// setPicture() or push() of that display, on the calling thread.
#include "platform/Screen.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace qvtest {

class FakeScreen : public platform::Screen {
public:
    FakeScreen();

    // A picture of one colour (0xRRGGBB).
    static std::shared_ptr<platform::Image> solid(int width, int height, uint32_t rgb);

    // ---- scripting ----
    void setDisplays(std::vector<platform::DisplayInfo> displays, platform::DisplayId main);
    void setPicture(platform::DisplayId id, platform::ImagePtr picture);
    // Delivers a frame with this status to the running streams of the display.
    void push(platform::DisplayId id, platform::FrameStatus status, platform::ImagePtr picture = nullptr);
    // Ends the running streams of the display as if it went away.
    void stopStreams(platform::DisplayId id);
    void setWindowPicture(uint32_t number, platform::ImagePtr picture);

    enum class Content { Answer, Unavailable, Hold };
    // Answer: at once; Unavailable: nothing (no permission); Hold: kept until releaseContent().
    void setContent(Content mode);
    void releaseContent();

    bool allowed = true;        // Screen Recording
    bool grantOnRequest = false;
    bool oneShots = true;       // displayImage() gives the picture
    bool listFails = false;     // activeDisplays() gives nothing
    int holdResult = 0;         // holdDisplayAwake's answer
    std::string startError;     // non-empty: startCapture fails with it

    // ---- what happened ----
    int requests() const;
    int preflights() const;  // captureAllowed() calls
    std::vector<platform::DisplayId> captures() const;  // displays of every startCapture
    int runningStreams() const;
    int activeHolds() const;
    int activityDeclarations() const;

    // platform::Screen
    bool captureAllowed() override;
    void requestCaptureAccess() override;
    platform::DisplayId mainDisplay() override;
    std::optional<std::vector<platform::DisplayId>> activeDisplays() override;
    std::optional<platform::Rect> displayBounds(platform::DisplayId id) override;
    std::optional<std::pair<int, int>> displayPixelSize(platform::DisplayId id) override;
    void shareableContent(std::function<void(std::optional<platform::ShareableContent>)> done) override;
    std::shared_ptr<platform::CaptureStream> startCapture(platform::DisplayId id, const platform::CaptureConfig& config,
                                                          platform::CaptureCallbacks callbacks,
                                                          std::string* error) override;
    platform::ImagePtr displayImage(platform::DisplayId id) override;
    platform::ImagePtr windowImage(uint32_t windowNumber) override;
    void declareUserActivity(const std::string& reason) override;
    int holdDisplayAwake(const std::string& reason, uint32_t* hold) override;
    void releaseDisplayHold(uint32_t hold) override;

private:
    struct Stream;
    std::vector<std::shared_ptr<Stream>> streamsOf(platform::DisplayId id);

    mutable std::recursive_mutex m_;
    std::vector<platform::DisplayInfo> displays_;
    platform::DisplayId main_ = 1;
    std::map<platform::DisplayId, platform::ImagePtr> pictures_;
    std::map<uint32_t, platform::ImagePtr> windows_;
    std::vector<std::weak_ptr<Stream>> streams_;
    std::vector<platform::DisplayId> captures_;
    Content content_ = Content::Answer;
    std::vector<std::function<void(std::optional<platform::ShareableContent>)>> held_;
    int requests_ = 0;
    int preflights_ = 0;
    std::set<uint32_t> holds_;
    uint32_t lastHold_ = 0;
    int activity_ = 0;
};

class FakeInput : public platform::Input {
public:
    struct Event {
        std::string what;  // "mouse", "scroll", "key", "text"
        platform::MouseEventType type = platform::MouseEventType::Moved;
        platform::Point at;
        int button = 0, clickState = 0, lines = 0;
        uint16_t keyCode = 0;
        bool down = false;
        uint64_t flags = 0;
        std::u16string units;
    };

    bool isTrusted = true;
    platform::Point pointer;

    std::vector<Event> events() const;
    void clear();
    int prompts() const;

    bool trusted() override;
    void promptForTrust() override;
    bool postMouse(platform::MouseEventType type, platform::Point at, int button, int clickState) override;
    bool postScroll(int lines) override;
    bool postKey(uint16_t macKeyCode, bool down, uint64_t flags) override;
    bool postText(const std::u16string& units, bool down) override;
    std::optional<platform::Point> pointerLocation() override;

private:
    mutable std::mutex m_;
    std::vector<Event> events_;
    int prompts_ = 0;
};

} // namespace qvtest
