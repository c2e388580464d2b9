#include "platform/Accessibility.h"

#include <mutex>

namespace platform {
namespace {

class Untrusted : public Accessibility {
public:
    bool processTrusted() override { return false; }
    std::shared_ptr<AxElement> application(int32_t, double) override { return nullptr; }
};

std::mutex gLock;
std::shared_ptr<Accessibility>& slot() {
    static auto* s = new std::shared_ptr<Accessibility>();  // never destroyed: late readers at exit
    return *s;
}

} // namespace

Accessibility& accessibility() {
    std::lock_guard<std::mutex> g(gLock);
    if (!slot()) slot() = makeRealAccessibility();
    return *slot();
}

std::shared_ptr<Accessibility> setAccessibility(std::shared_ptr<Accessibility> a) {
    std::lock_guard<std::mutex> g(gLock);
    std::swap(slot(), a);
    return a;
}

std::shared_ptr<Accessibility> makeRealAccessibility() { return std::make_shared<Untrusted>(); }

} // namespace platform
