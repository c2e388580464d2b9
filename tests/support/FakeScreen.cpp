#include "support/FakeScreen.h"

#include <algorithm>

namespace qvtest {

struct FakeScreen::Stream : platform::CaptureStream {
    platform::DisplayId id = 0;
    platform::CaptureCallbacks callbacks;
    std::mutex m;
    bool stopped = false;

    void deliver(platform::ImagePtr picture, platform::FrameStatus status) {
        std::lock_guard g(m);
        if (!stopped && callbacks.onFrame) callbacks.onFrame(std::move(picture), status);
    }
    void end() {
        std::function<void(const std::string&)> onStopped;
        {
            std::lock_guard g(m);
            if (stopped) return;
            stopped = true;
            onStopped = callbacks.onStopped;
        }
        if (onStopped) onStopped("the display went away");
    }
    void stop() override {
        std::lock_guard g(m);
        stopped = true;
    }
    bool running() {
        std::lock_guard g(m);
        return !stopped;
    }
};

FakeScreen::FakeScreen() {
    displays_ = {platform::DisplayInfo{1, platform::Rect{0, 0, 1440, 900}}};
    pictures_[1] = solid(1440, 900, 0x336699);
}

std::shared_ptr<platform::Image> FakeScreen::solid(int width, int height, uint32_t rgb) {
    auto img = platform::Image::blank(width, height);
    for (size_t i = 0; i + 3 < img->bytes.size(); i += 4) {
        img->bytes[i] = rgb & 0xff;
        img->bytes[i + 1] = (rgb >> 8) & 0xff;
        img->bytes[i + 2] = (rgb >> 16) & 0xff;
        img->bytes[i + 3] = 255;
    }
    return img;
}

void FakeScreen::setDisplays(std::vector<platform::DisplayInfo> displays, platform::DisplayId main) {
    std::lock_guard g(m_);
    displays_ = std::move(displays);
    main_ = main;
}

std::vector<std::shared_ptr<FakeScreen::Stream>> FakeScreen::streamsOf(platform::DisplayId id) {
    std::lock_guard g(m_);
    std::vector<std::shared_ptr<Stream>> out;
    for (auto& w : streams_)
        if (auto s = w.lock(); s && s->id == id && s->running()) out.push_back(s);
    return out;
}

void FakeScreen::setPicture(platform::DisplayId id, platform::ImagePtr picture) {
    {
        std::lock_guard g(m_);
        pictures_[id] = picture;
    }
    for (auto& s : streamsOf(id)) s->deliver(picture, platform::FrameStatus::Complete);
}

void FakeScreen::push(platform::DisplayId id, platform::FrameStatus status, platform::ImagePtr picture) {
    if (!picture) {
        std::lock_guard g(m_);
        picture = pictures_[id];
    }
    for (auto& s : streamsOf(id)) s->deliver(picture, status);
}

void FakeScreen::stopStreams(platform::DisplayId id) {
    for (auto& s : streamsOf(id)) s->end();
}

void FakeScreen::setWindowPicture(uint32_t number, platform::ImagePtr picture) {
    std::lock_guard g(m_);
    windows_[number] = std::move(picture);
}

void FakeScreen::setContent(Content mode) {
    std::lock_guard g(m_);
    content_ = mode;
}

void FakeScreen::releaseContent() {
    std::vector<std::function<void(std::optional<platform::ShareableContent>)>> held;
    platform::ShareableContent content;
    {
        std::lock_guard g(m_);
        held.swap(held_);
        content.displays = displays_;
    }
    for (auto& h : held) h(content);
}

int FakeScreen::requests() const {
    std::lock_guard g(m_);
    return requests_;
}

int FakeScreen::preflights() const {
    std::lock_guard g(m_);
    return preflights_;
}

std::vector<platform::DisplayId> FakeScreen::captures() const {
    std::lock_guard g(m_);
    return captures_;
}

int FakeScreen::runningStreams() const {
    std::lock_guard g(m_);
    int n = 0;
    for (auto& w : streams_)
        if (auto s = w.lock(); s && s->running()) ++n;
    return n;
}

int FakeScreen::activeHolds() const {
    std::lock_guard g(m_);
    return static_cast<int>(holds_.size());
}

int FakeScreen::activityDeclarations() const {
    std::lock_guard g(m_);
    return activity_;
}

bool FakeScreen::captureAllowed() {
    std::lock_guard g(m_);
    ++preflights_;
    return allowed;
}

void FakeScreen::requestCaptureAccess() {
    std::lock_guard g(m_);
    ++requests_;
    if (grantOnRequest) allowed = true;
}

platform::DisplayId FakeScreen::mainDisplay() {
    std::lock_guard g(m_);
    return displays_.empty() ? 0 : main_;
}

std::optional<std::vector<platform::DisplayId>> FakeScreen::activeDisplays() {
    std::lock_guard g(m_);
    if (listFails) return std::nullopt;
    std::vector<platform::DisplayId> ids;
    for (const auto& d : displays_) ids.push_back(d.id);
    return ids;
}

std::optional<platform::Rect> FakeScreen::displayBounds(platform::DisplayId id) {
    std::lock_guard g(m_);
    for (const auto& d : displays_)
        if (d.id == id) return d.bounds;
    return std::nullopt;
}

std::optional<std::pair<int, int>> FakeScreen::displayPixelSize(platform::DisplayId id) {
    std::lock_guard g(m_);
    auto it = pictures_.find(id);
    if (it != pictures_.end() && it->second) return std::make_pair(it->second->width, it->second->height);
    for (const auto& d : displays_)
        if (d.id == id) return std::make_pair(int(d.bounds.width), int(d.bounds.height));
    return std::nullopt;
}

void FakeScreen::shareableContent(std::function<void(std::optional<platform::ShareableContent>)> done) {
    std::optional<platform::ShareableContent> content;
    {
        std::lock_guard g(m_);
        if (content_ == Content::Hold) {
            held_.push_back(std::move(done));
            return;
        }
        if (content_ == Content::Answer && allowed) content = platform::ShareableContent{displays_};
    }
    done(std::move(content));
}

std::shared_ptr<platform::CaptureStream> FakeScreen::startCapture(platform::DisplayId id, const platform::CaptureConfig&,
                                                                  platform::CaptureCallbacks callbacks,
                                                                  std::string* error) {
    auto s = std::make_shared<Stream>();
    platform::ImagePtr picture;
    {
        std::lock_guard g(m_);
        captures_.push_back(id);
        if (!startError.empty()) {
            if (error) *error = startError;
            return nullptr;
        }
        s->id = id;
        s->callbacks = std::move(callbacks);
        streams_.push_back(s);
        picture = pictures_[id];
    }
    s->deliver(nullptr, platform::FrameStatus::Started);
    if (picture) s->deliver(picture, platform::FrameStatus::Complete);
    return s;
}

platform::ImagePtr FakeScreen::displayImage(platform::DisplayId id) {
    std::lock_guard g(m_);
    if (!oneShots) return nullptr;
    auto it = pictures_.find(id);
    return it == pictures_.end() ? nullptr : it->second;
}

platform::ImagePtr FakeScreen::windowImage(uint32_t number) {
    std::lock_guard g(m_);
    auto it = windows_.find(number);
    return it == windows_.end() ? nullptr : it->second;
}

void FakeScreen::declareUserActivity(const std::string&) {
    std::lock_guard g(m_);
    ++activity_;
}

int FakeScreen::holdDisplayAwake(const std::string&, uint32_t* hold) {
    std::lock_guard g(m_);
    if (holdResult != 0) return holdResult;
    holds_.insert(++lastHold_);
    if (hold) *hold = lastHold_;
    return 0;
}

void FakeScreen::releaseDisplayHold(uint32_t hold) {
    std::lock_guard g(m_);
    holds_.erase(hold);
}

// ---- FakeInput ----

std::vector<FakeInput::Event> FakeInput::events() const {
    std::lock_guard g(m_);
    return events_;
}

void FakeInput::clear() {
    std::lock_guard g(m_);
    events_.clear();
}

int FakeInput::prompts() const {
    std::lock_guard g(m_);
    return prompts_;
}

bool FakeInput::trusted() {
    std::lock_guard g(m_);
    return isTrusted;
}

void FakeInput::promptForTrust() {
    std::lock_guard g(m_);
    ++prompts_;
}

bool FakeInput::postMouse(platform::MouseEventType type, platform::Point at, int button, int clickState) {
    std::lock_guard g(m_);
    Event e;
    e.what = "mouse";
    e.type = type;
    e.at = at;
    e.button = button;
    e.clickState = clickState;
    events_.push_back(e);
    pointer = at;
    return true;
}

bool FakeInput::postScroll(int lines) {
    std::lock_guard g(m_);
    Event e;
    e.what = "scroll";
    e.lines = lines;
    events_.push_back(e);
    return true;
}

bool FakeInput::postKey(uint16_t macKeyCode, bool down, uint64_t flags) {
    std::lock_guard g(m_);
    Event e;
    e.what = "key";
    e.keyCode = macKeyCode;
    e.down = down;
    e.flags = flags;
    events_.push_back(e);
    return true;
}

bool FakeInput::postText(const std::u16string& units, bool down) {
    std::lock_guard g(m_);
    Event e;
    e.what = "text";
    e.units = units;
    e.down = down;
    events_.push_back(e);
    return true;
}

std::optional<platform::Point> FakeInput::pointerLocation() {
    std::lock_guard g(m_);
    return pointer;
}

} // namespace qvtest
