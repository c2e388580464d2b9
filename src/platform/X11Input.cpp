// Synthetic input on X11 through XTEST. macOS key codes map to keysyms here; characters that
// no key produces are typed through spare key codes (ones without keysyms), remapped per
// character in turn so that a client still reading an earlier character sees its own keysym.
#include "platform/X11Display.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <map>

namespace platform {
namespace {

using x11::Connection;
using x11::ErrorTrap;

// macOS virtual key code → keysym (US layout positions).
const std::map<uint16_t, KeySym>& macKeys() {
    static const std::map<uint16_t, KeySym> table = {
        {0, XK_a},          {1, XK_s},           {2, XK_d},          {3, XK_f},          {4, XK_h},
        {5, XK_g},          {6, XK_z},           {7, XK_x},          {8, XK_c},          {9, XK_v},
        {11, XK_b},         {12, XK_q},          {13, XK_w},         {14, XK_e},         {15, XK_r},
        {16, XK_y},         {17, XK_t},          {18, XK_1},         {19, XK_2},         {20, XK_3},
        {21, XK_4},         {22, XK_6},          {23, XK_5},         {24, XK_equal},     {25, XK_9},
        {26, XK_7},         {27, XK_minus},      {28, XK_8},         {29, XK_0},         {30, XK_bracketright},
        {31, XK_o},         {32, XK_u},          {33, XK_bracketleft}, {34, XK_i},       {35, XK_p},
        {36, XK_Return},    {37, XK_l},          {38, XK_j},         {39, XK_apostrophe}, {40, XK_k},
        {41, XK_semicolon}, {42, XK_backslash},  {43, XK_comma},     {44, XK_slash},     {45, XK_n},
        {46, XK_m},         {47, XK_period},     {48, XK_Tab},       {49, XK_space},     {50, XK_grave},
        {51, XK_BackSpace}, {53, XK_Escape},     {55, XK_Super_L},   {56, XK_Shift_L},   {57, XK_Caps_Lock},
        {58, XK_Alt_L},     {59, XK_Control_L},  {60, XK_Shift_R},   {61, XK_Alt_R},     {62, XK_Control_R},
        {96, XK_F5},        {97, XK_F6},         {98, XK_F7},        {99, XK_F3},        {100, XK_F8},
        {101, XK_F9},       {103, XK_F11},       {109, XK_F10},      {111, XK_F12},      {114, XK_Insert},
        {115, XK_Home},     {116, XK_Prior},     {117, XK_Delete},   {118, XK_F4},       {119, XK_End},
        {120, XK_F2},       {121, XK_Next},      {122, XK_F1},       {123, XK_Left},     {124, XK_Right},
        {125, XK_Down},     {126, XK_Up},
    };
    return table;
}

// The keysym of a Unicode code point.
KeySym keysymOf(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    if (cp == '\n' || cp == '\r') return XK_Return;
    if (cp == '\t') return XK_Tab;
    return 0x01000000 | cp;
}

bool decodeUtf16(const std::u16string& units, std::vector<char32_t>& out) {
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 >= units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return false;
            out.push_back(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            return false;
        } else {
            out.push_back(u);
        }
    }
    return true;
}

class X11Input : public Input {
public:
    explicit X11Input(std::string name) : name_(std::move(name)) {}

    ~X11Input() override {
        std::lock_guard g(lock_);
        // Give the borrowed key codes back to "no symbol".
        if (!c_ || !c_->alive()) return;
        for (KeyCode k : spare_) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(c_->dpy(), k, 2, none, 1);
        }
        XSync(c_->dpy(), False);
    }

    bool trusted() override {
        std::lock_guard g(lock_);
        return connectionLocked() != nullptr;
    }

    void promptForTrust() override {}

    bool postMouse(MouseEventType type, Point at, int button, int) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c || !std::isfinite(at.x) || !std::isfinite(at.y)) return false;
        auto origin = originLocked();
        ErrorTrap trap;
        XTestFakeMotionEvent(c->dpy(), -1, static_cast<int>(std::lround(at.x + origin.x)),
                             static_cast<int>(std::lround(at.y + origin.y)), CurrentTime);
        unsigned xButton = button == 1 ? 3 : (button == 2 ? 2 : 1);
        switch (type) {
        case MouseEventType::LeftDown:
        case MouseEventType::RightDown:
        case MouseEventType::OtherDown:
            XTestFakeButtonEvent(c->dpy(), xButton, True, CurrentTime);
            break;
        case MouseEventType::LeftUp:
        case MouseEventType::RightUp:
        case MouseEventType::OtherUp:
            XTestFakeButtonEvent(c->dpy(), xButton, False, CurrentTime);
            break;
        case MouseEventType::Moved:
        case MouseEventType::LeftDragged:
            break;
        }
        XSync(c->dpy(), False);
        return trap.code() == 0;
    }

    bool postScroll(int lines) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c) return false;
        // Wheel clicks are buttons 4 (up) and 5 (down), one click a line.
        unsigned b = lines > 0 ? 4 : 5;
        ErrorTrap trap;
        for (int i = 0; i < std::abs(lines); ++i) {
            XTestFakeButtonEvent(c->dpy(), b, True, CurrentTime);
            XTestFakeButtonEvent(c->dpy(), b, False, CurrentTime);
        }
        XSync(c->dpy(), False);
        return trap.code() == 0;
    }

    bool postKey(uint16_t macKeyCode, bool down, uint64_t flags) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        auto it = macKeys().find(macKeyCode);
        if (!c || it == macKeys().end()) return false;
        KeyCode key = keycodeLocked(it->second);
        if (!key) return false;
        static const std::pair<uint64_t, KeySym> modifiers[] = {
            {kFlagControl, XK_Control_L}, {kFlagOption, XK_Alt_L}, {kFlagShift, XK_Shift_L}, {kFlagCommand, XK_Super_L}};
        std::vector<KeyCode> mods;
        for (const auto& [flag, sym] : modifiers)
            if ((flags & flag) && sym != it->second)
                if (KeyCode m = keycodeLocked(sym)) mods.push_back(m);
        ErrorTrap trap;
        if (down) {
            for (KeyCode m : mods) XTestFakeKeyEvent(c->dpy(), m, True, CurrentTime);
            XTestFakeKeyEvent(c->dpy(), key, True, CurrentTime);
        } else {
            XTestFakeKeyEvent(c->dpy(), key, False, CurrentTime);
            for (auto m = mods.rbegin(); m != mods.rend(); ++m) XTestFakeKeyEvent(c->dpy(), *m, False, CurrentTime);
        }
        XSync(c->dpy(), False);
        return trap.code() == 0;
    }

    bool postText(const std::u16string& units, bool down) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        std::vector<char32_t> cps;
        if (!c || units.empty() || !decodeUtf16(units, cps)) return false;
        ErrorTrap trap;
        if (down) {
            releaseTypedLocked();
            for (char32_t cp : cps) {
                KeyCode k = borrowLocked(keysymOf(cp));
                if (!k) return false;
                XTestFakeKeyEvent(c->dpy(), k, True, CurrentTime);
                typed_.push_back(k);
            }
        } else {
            releaseTypedLocked();
        }
        XSync(c->dpy(), False);
        return trap.code() == 0;
    }

    std::optional<Point> pointerLocation() override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c) return std::nullopt;
        Window rootRet = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(c->dpy(), c->root(), &rootRet, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
        auto origin = originLocked();
        return Point{double(rx - origin.x), double(ry - origin.y)};
    }

private:
    Connection* connectionLocked() {
        if (c_ && !c_->alive()) {
            c_.reset();
            spare_.clear();
            typed_.clear();
        }
        if (!c_) {
            c_ = Connection::open(name_);
            int ev = 0, err = 0, major = 0, minor = 0;
            if (c_ && !XTestQueryExtension(c_->dpy(), &ev, &err, &major, &minor)) c_.reset();
        }
        return c_.get();
    }

    Point originLocked() {
        auto list = x11::monitors(c_->dpy(), c_->root());
        const auto* main = x11::mainMonitor(list);
        return main ? Point{double(main->x), double(main->y)} : Point{};
    }

    KeyCode keycodeLocked(KeySym sym) {
        KeyCode k = XKeysymToKeycode(c_->dpy(), sym);
        return k ? k : borrowLocked(sym);
    }

    // A spare key code now producing `sym` at every shift level.
    KeyCode borrowLocked(KeySym sym) {
        if (spare_.empty()) findSpareLocked();
        if (spare_.empty()) return 0;
        KeyCode k = spare_[next_++ % spare_.size()];
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(c_->dpy(), k, 2, syms, 1);
        XSync(c_->dpy(), False);
        return k;
    }

    void findSpareLocked() {
        int minCode = 0, maxCode = 0, per = 0;
        XDisplayKeycodes(c_->dpy(), &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(c_->dpy(), static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
        if (!map) return;
        // From the top down: the highest codes are the least likely to sit on a real key.
        for (int code = maxCode; code >= minCode && spare_.size() < 8; --code) {
            bool empty = true;
            for (int i = 0; i < per && empty; ++i) empty = map[(code - minCode) * per + i] == NoSymbol;
            if (empty) spare_.push_back(static_cast<KeyCode>(code));
        }
        XFree(map);
    }

    void releaseTypedLocked() {
        for (KeyCode k : typed_) XTestFakeKeyEvent(c_->dpy(), k, False, CurrentTime);
        typed_.clear();
    }

    const std::string name_;
    std::mutex lock_;
    std::unique_ptr<Connection> c_;
    std::vector<KeyCode> spare_;
    std::vector<KeyCode> typed_;  // pressed by the last text event, released by the next
    size_t next_ = 0;
};

} // namespace

std::shared_ptr<Input> makeX11Input(const std::string& display) { return std::make_shared<X11Input>(display); }

} // namespace platform
