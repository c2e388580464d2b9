#include "platform/Screen.h"

#include <mutex>

namespace platform {

std::shared_ptr<Image> Image::blank(int width, int height) {
    auto img = std::make_shared<Image>();
    img->width = width < 0 ? 0 : width;
    img->height = height < 0 ? 0 : height;
    img->stride = static_cast<size_t>(img->width) * 4;
    img->bytes.assign(img->stride * static_cast<size_t>(img->height), 0);
    return img;
}

namespace {

std::mutex& slotLock() {
    static std::mutex m;
    return m;
}

// Never destroyed: capture threads may still reach them while the process exits.
std::shared_ptr<Screen>& gScreen = *new std::shared_ptr<Screen>();
std::shared_ptr<Input>& gInput = *new std::shared_ptr<Input>();

} // namespace

Screen& screen() {
    std::lock_guard g(slotLock());
    if (!gScreen) gScreen = makeX11Screen();
    return *gScreen;
}

std::shared_ptr<Screen> setScreen(std::shared_ptr<Screen> s) {
    std::lock_guard g(slotLock());
    std::swap(gScreen, s);
    return s;
}

Input& input() {
    std::lock_guard g(slotLock());
    if (!gInput) gInput = makeX11Input();
    return *gInput;
}

std::shared_ptr<Input> setInput(std::shared_ptr<Input> i) {
    std::lock_guard g(slotLock());
    std::swap(gInput, i);
    return i;
}

} // namespace platform
