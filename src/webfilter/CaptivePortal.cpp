#include "webfilter/CaptivePortal.h"

#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "webfilter/MacDns.h"

#include <charconv>
#include <cmath>

namespace CaptivePortal {
namespace {

int64_t nowSeconds() { return static_cast<int64_t>(std::floor(platform::clock().now())); }

int64_t storedEnd() {
    auto v = platform::defaults().get(releaseKey);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<int64_t>(d) : 0;
    }
    if (v->is_string()) {
        const std::string s = v->get<std::string>();
        int64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        return ec == std::errc() && end == s.data() + s.size() ? n : 0;
    }
    return 0;
}

} // namespace

bool release(int minutes) {
    const int64_t m = minutes < 1 ? 1 : minutes;
    // Without its stored end the release would not hold: the next check-in puts filtering back.
    if (!platform::defaults().set(releaseKey, nowSeconds() + m * 60)) return false;
    MacDns::shared().sync(false, "", "");
    return true;
}

bool cancel() { return platform::defaults().remove(releaseKey); }

int64_t remainingSeconds() {
    const int64_t r = storedEnd() - nowSeconds();
    return r > 0 ? r : 0;
}

bool isReleased() { return remainingSeconds() > 0; }

std::string remainingLabel() {
    const int64_t r = remainingSeconds();
    if (r < 1) return "";
    if (r <= 60) return "under a minute";
    return std::to_string((r + 59) / 60) + " min";
}

} // namespace CaptivePortal
