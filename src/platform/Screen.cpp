#include "platform/Screen.h"
#include "platform/Slot.h"

namespace platform {

std::shared_ptr<Image> Image::blank(int width, int height) {
    auto img = std::make_shared<Image>();
    img->width = width < 0 ? 0 : width;
    img->height = height < 0 ? 0 : height;
    img->stride = static_cast<size_t>(img->width) * 4;
    img->bytes.assign(img->stride * static_cast<size_t>(img->height), 0);
    return img;
}

Screen& screen() {
    return slotOf<Screen>().get([] { return makeX11Screen(); });
}

std::shared_ptr<Screen> setScreen(std::shared_ptr<Screen> s) {
    return slotOf<Screen>().set(std::move(s));
}

Input& input() {
    return slotOf<Input>().get([] { return makeX11Input(); });
}

std::shared_ptr<Input> setInput(std::shared_ptr<Input> i) {
    return slotOf<Input>().set(std::move(i));
}

} // namespace platform
