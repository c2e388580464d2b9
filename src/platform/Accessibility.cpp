#include "platform/Accessibility.h"
#include "platform/Slot.h"

namespace platform {
namespace {

class Untrusted : public Accessibility {
public:
    bool processTrusted() override { return false; }
    std::shared_ptr<AxElement> application(int32_t, double) override { return nullptr; }
};

} // namespace

Accessibility& accessibility() {
    return slotOf<Accessibility>().get([] { return makeRealAccessibility(); });
}

std::shared_ptr<Accessibility> setAccessibility(std::shared_ptr<Accessibility> a) {
    return slotOf<Accessibility>().set(std::move(a));
}

std::shared_ptr<Accessibility> makeRealAccessibility() { return std::make_shared<Untrusted>(); }

} // namespace platform
