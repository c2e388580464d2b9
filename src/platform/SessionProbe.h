#pragma once
// The user's console session and input idle time, as the screen-time sampler reads them.
//
// Linux: the session comes from the login records (on the console when the console user is
// this process's user; the lock state is not known), the idle time from the X server's
// screen-saver extension when a display can be opened, and NaN ("unknown") otherwise.
#include <memory>
#include <optional>

namespace platform {

// The system's dictionary for this process's login; a key that is absent or not a Boolean
// reads as nothing.
struct SessionFacts {
    std::optional<bool> onConsole;
    std::optional<bool> screenLocked;
};

class SessionProbe {
public:
    virtual ~SessionProbe() = default;
    // Nothing when the system gives no dictionary for this login.
    virtual std::optional<SessionFacts> session() = 0;
    // Seconds since the last input event of any type in the HID system state. NaN when unknown;
    // callers also treat negative and absurdly large readings as unusable.
    virtual double hidIdleSeconds() = 0;
    // The same reading in the combined session state; NaN when unknown.
    virtual double sessionIdleSeconds() = 0;
};

SessionProbe& sessionProbe();
std::shared_ptr<SessionProbe> setSessionProbe(std::shared_ptr<SessionProbe> p);
std::shared_ptr<SessionProbe> makeRealSessionProbe();

} // namespace platform
