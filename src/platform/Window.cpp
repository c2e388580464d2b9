#include "platform/Window.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<Appearance> gAppearance{Appearance::Light};
}

void setAppAppearance(Appearance a) { gAppearance.store(a); }
Appearance appAppearance() { return gAppearance.load(); }

} // namespace platform
