#pragma once
// Workforce screenshots: while the service switches them on, a picture of the front
// application's frontmost normal window at a fixed interval (and once more on request), sent
// as JPEG with the window's title; a badge in the corner of the screen shows the feature is on
// and flashes when a picture is taken.
//
// Threads: configuration, the timer, capture and upload run on the serial queue
// "com.quorvell.shots"; the badge lives on the main thread. isOn() reads an atomic flag, so a
// menu rebuild never waits behind a capture and upload.
#include "platform/Dispatch.h"
#include "platform/Widgets.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The on-screen badge. Main thread only.
class ShotBadge {
public:
    static constexpr double kWidth = 262, kHeight = 30;
    static const platform::Color base;   // calibrated white 0.13, alpha 0.95
    static const platform::Color flash;  // red 0.6, green 0.14, blue 0.14, alpha 0.97
    static constexpr const char* kText = "●  Workforce monitoring — screenshots";

    void show();
    void hide();
    void blink();

    // What would be on screen: nothing when hidden.
    struct Shown {
        platform::WidgetWindow window;
        platform::Color background;
        int level = 25;
    };
    const std::optional<Shown>& shown() const { return window_; }

private:
    std::optional<Shown> window_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // the blink's restore holds it weakly
};

class MacShots : public std::enable_shared_from_this<MacShots> {
public:
    struct Window {
        int64_t ownerPid = -1;
        int64_t layer = 0;
        int64_t number = 0;
        std::string title;
    };
    struct Image {
        int width = 0, height = 0;
        std::vector<uint8_t> rgba;  // width × height × 4, rows top to bottom
    };
    // What a shot reads; real() reads the platform.
    struct Sources {
        std::function<bool()> permitted;  // the Screen Recording preflight; never prompts
        std::function<void()> requestPermission;
        std::function<std::optional<int32_t>()> frontPid;
        std::function<std::optional<std::vector<Window>>()> windows;  // on screen, front to back
        std::function<std::optional<Image>(int64_t number)> windowImage;
    };
    static Sources realSources();

    static MacShots& shared();
    static std::shared_ptr<MacShots> make(Sources sources = realSources());

    void configure(bool enabled, int64_t interval, bool now, const std::string& key);
    bool isOn() const { return on_.load(); }
    static bool hasPermission();
    // Asks for the permission and opens the Screen Recording pane of the system settings.
    static void requestPermission();

    // The front window as JPEG bytes with its title, or nothing.
    std::optional<std::pair<std::string, std::string>> frontWindowJPEG();
    // Shared helpers: scale to at most 1600 pixels wide; JPEG at quality 70.
    static Image scaledForUpload(const Image& image);
    static std::optional<std::string> jpeg(const Image& image);

    // The badge (main thread only).
    ShotBadge* badge() { return badge_.get(); }
    int64_t intervalForTests();

private:
    explicit MacShots(Sources sources);
    void capture(const std::string& kind);

    Sources sources_;
    std::shared_ptr<platform::Queue> queue_;
    std::atomic<bool> on_{false};
    // On queue_ only.
    bool enabled_ = false;
    int64_t intervalSecs_ = 900;
    std::shared_ptr<platform::Timer> timer_;
    std::string key_;
    // Main thread only.
    std::unique_ptr<ShotBadge> badge_;
};
