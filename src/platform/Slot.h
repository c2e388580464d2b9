// Where the process keeps its current implementation of a platform interface: the real one is
// made on first use, and tests put fakes in before they start anything.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <typename T>
class Slot {
public:
    template <typename Make>
    T& get(Make make) {
        std::lock_guard g(lock_);
        if (!value_) value_ = make();
        return *value_;
    }
    // Puts `next` in place and hands back the one it replaces.
    std::shared_ptr<T> set(std::shared_ptr<T> next) {
        std::lock_guard g(lock_);
        std::swap(value_, next);
        return next;
    }

private:
    std::mutex lock_;
    std::shared_ptr<T> value_;
};

// The process's slot for T (a tag tells apart two slots of one interface). Never destroyed:
// threads may still reach the implementation while the process exits.
template <typename T, typename Tag = T>
Slot<T>& slotOf() {
    static auto* slot = new Slot<T>();
    return *slot;
}

} // namespace platform
