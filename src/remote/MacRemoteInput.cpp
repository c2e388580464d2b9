// Remote input: the viewer's events become synthetic mouse, wheel and key events on the
// display being shown. One lock serialises every injection and release.
#include "main/Kind.h"
#include "main/RemoteLog.h"
#include "platform/Clock.h"
#include "platform/Screen.h"
#include "platform/Text.h"
#include "remote/MacRemote.h"
#include "remote/MacScreen.h"
#include "remote/PermissionsWindow.h"

#include <algorithm>
#include <map>
#include <unicode/ubrk.h>

using platform::MouseEventType;

namespace {

// Windows virtual-key code → macOS virtual key code.
const std::map<int64_t, uint16_t>& vkToMac() {
    static const std::map<int64_t, uint16_t> table = [] {
        std::map<int64_t, uint16_t> t;
        const uint16_t letters[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                      45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
        for (int i = 0; i < 26; ++i) t[65 + i] = letters[i];
        const uint16_t digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
        for (int i = 0; i < 10; ++i) t[48 + i] = digits[i];
        t[13] = 36;   // Return
        t[8] = 51;    // Backspace
        t[9] = 48;    // Tab
        t[27] = 53;   // Escape
        t[32] = 49;   // Space
        t[46] = 117;  // Delete (forward)
        t[37] = 123;  // Left
        t[38] = 126;  // Up
        t[39] = 124;  // Right
        t[40] = 125;  // Down
        t[36] = 115;  // Home
        t[35] = 119;  // End
        t[33] = 116;  // Page Up
        t[34] = 121;  // Page Down
        return t;
    }();
    return table;
}

struct ButtonKind {
    MouseEventType press, release;
    int number;
};

ButtonKind buttonKind(const std::string& name) {
    if (name == "right") return {MouseEventType::RightDown, MouseEventType::RightUp, 1};
    if (name == "middle") return {MouseEventType::OtherDown, MouseEventType::OtherUp, 2};
    return {MouseEventType::LeftDown, MouseEventType::LeftUp, 0};
}

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// The user-perceived characters of a text, each as its UTF-16 code units.
std::vector<std::u16string> characters(const std::string& utf8) {
    // ICU's C interface: the C++ one imports class data, which cannot be loaded on first call.
    std::vector<std::u16string> out;
    std::u16string text = platform::toUtf16(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", text.data(), static_cast<int32_t>(text.size()), &status), &ubrk_close);
    if (U_FAILURE(status) || !it) return out;
    int32_t start = ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get()))
        out.emplace_back(text.data() + start, static_cast<size_t>(end - start));
    return out;
}

} // namespace

// The global point of a position given as fractions of the shown display.
static platform::Point pointOf(const MacScreen& screen, double x, double y) {
    auto b = platform::screen().displayBounds(screen.activeDisplayID()).value_or(platform::Rect{});
    return {b.x + clamp01(x) * b.width, b.y + clamp01(y) * b.height};
}

void MacRemote::mouseMove(double x, double y) {
    auto type = heldButtons_.count("left") ? MouseEventType::LeftDragged : MouseEventType::Moved;
    platform::input().postMouse(type, pointOf(*parts_.screen, x, y), 0, 0);
}

void MacRemote::applyInput(const std::vector<JsonDict>& events) {
    if (events.empty()) return;
    std::lock_guard g(inputLock_);
    auto& input = platform::input();
    if (!input.trusted()) {
        axBlockedInput();
        input.promptForTrust();
        return;  // the whole array is dropped
    }
    for (const auto& e : events) {
        const std::string kind = Json::str(e, "kind");
        if (kind == "move") {
            mouseMove(Json::num(e, "x"), Json::num(e, "y"));
        } else if (kind == "down" || kind == "up") {
            double x = Json::num(e, "x"), y = Json::num(e, "y");
            mouseMove(x, y);
            std::string name = Json::str(e, "button");
            if (name.empty()) name = "left";
            auto b = buttonKind(name);
            if (kind == "down")
                heldButtons_.insert(name);
            else
                heldButtons_.erase(name);
            input.postMouse(kind == "down" ? b.press : b.release, pointOf(*parts_.screen, x, y), b.number, 1);
        } else if (kind == "wheel") {
            input.postScroll(Json::asInt(e, "code") > 0 ? 3 : -3);
        } else if (kind == "text") {
            for (const auto& ch : characters(Json::str(e, "text"))) {
                input.postText(ch, true);
                input.postText(ch, false);
            }
        } else if (kind == "key") {
            auto it = vkToMac().find(Json::asInt(e, "code"));
            if (it == vkToMac().end()) continue;
            uint64_t flags = 0;
            for (const auto& m : Json::strArr(e, "mods")) {
                if (m == "ctrl") flags |= platform::kFlagControl;
                if (m == "alt") flags |= platform::kFlagOption;
                if (m == "shift") flags |= platform::kFlagShift;
                if (m == "win") flags |= platform::kFlagCommand;
            }
            input.postKey(it->second, true, flags);
            input.postKey(it->second, false, flags);
        }
    }
}

void MacRemote::releaseButtons() {
    std::lock_guard g(inputLock_);
    if (heldButtons_.empty()) return;
    auto& input = platform::input();
    platform::Point at = input.pointerLocation().value_or(platform::Point{});
    for (const auto& name : heldButtons_) {
        auto b = buttonKind(name);
        input.postMouse(b.release, at, b.number, 0);
    }
    heldButtons_.clear();
}

std::set<std::string> MacRemote::heldButtons() const {
    std::lock_guard g(inputLock_);
    return heldButtons_;
}

void MacRemote::axBlockedInput() {
    double t = now();
    if (t - lastAxGuide_ <= 20) return;
    lastAxGuide_ = t;
    RemoteLog::write("input: dropping events — input-control not granted to " + std::string(Kind::appName) +
                     " (System Settings ▸ Privacy & Security ▸ " + PermissionsWindow::accessibilityPaneName() +
                     "); showing the permissions guide");
    parts_.presentGuide(
        std::string("A technician is connected and needs permission to use the mouse and keyboard on this Mac."));
}
