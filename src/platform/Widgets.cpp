// The retained views and windows of the stand-in: frames, autoresizing, the view tree and the
// window's place on screen. Nothing is drawn.
#include "platform/Widgets.h"

#include <algorithm>
#include <cmath>

namespace platform {

// ---- View ----

View::~View() {
    for (auto& v : subviews_) v->superview_ = nullptr;
}

namespace {

// One axis of the springs-and-struts rule: the size change of the superview is shared by the
// flexible parts (left margin, size, right margin) in proportion to their current lengths,
// equally when those are all zero.
void followAxis(double& origin, double& size, double oldParent, double newParent, bool flexMin, bool flexSize,
                bool flexMax) {
    double delta = newParent - oldParent;
    if (delta == 0 || !(flexMin || flexSize || flexMax)) return;
    double minM = std::max(0.0, origin), sz = std::max(0.0, size), maxM = std::max(0.0, oldParent - origin - size);
    double total = (flexMin ? minM : 0) + (flexSize ? sz : 0) + (flexMax ? maxM : 0);
    int parts = int(flexMin) + int(flexSize) + int(flexMax);
    auto share = [&](bool flex, double len) {
        if (!flex) return 0.0;
        return total > 0 ? delta * len / total : delta / parts;
    };
    double dMin = share(flexMin, minM);
    double dSize = share(flexSize, sz);
    origin += dMin;
    size = std::max(0.0, size + dSize);
}

} // namespace

void View::setFrame(const Rect& r) {
    Rect old = frame_;
    frame_ = r;
    if (old.width != r.width || old.height != r.height) resizeSubviews(old.width, old.height);
    if (!(old == r) && onFrameChange) onFrameChange();
}

void View::resizeSubviews(double oldWidth, double oldHeight) {
    // A copy: a frame-change hook may change the subviews.
    auto subs = subviews_;
    for (auto& v : subs) {
        unsigned m = v->autoresizing;
        if (m == Resize::None) continue;
        Rect f = v->frame_;
        followAxis(f.x, f.width, oldWidth, frame_.width, m & Resize::FlexMinX, m & Resize::FlexWidth,
                   m & Resize::FlexMaxX);
        followAxis(f.y, f.height, oldHeight, frame_.height, m & Resize::FlexMinY, m & Resize::FlexHeight,
                   m & Resize::FlexMaxY);
        v->setFrame(f);
    }
}

bool View::onScreen() const {
    const View* v = this;
    for (; v; v = v->superview_) {
        if (v->hidden_) return false;
        if (!v->superview_) break;
    }
    return v && v->window_ && v->window_->isVisible();
}

void View::addSubview(const std::shared_ptr<View>& v) {
    if (!v || v.get() == this) return;
    v->removeFromSuperview();
    v->superview_ = this;
    subviews_.push_back(v);
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) return;
    superview_ = nullptr;
    // Keep this view alive until the erase is done: the superview may hold the last reference.
    auto keep = shared_from_this();
    std::erase_if(parent->subviews_, [this](const std::shared_ptr<View>& s) { return s.get() == this; });
}

void View::removeAllSubviews() {
    auto subs = std::move(subviews_);
    subviews_.clear();
    for (auto& v : subs) v->superview_ = nullptr;
}

UiWindow* View::window() const {
    const View* v = this;
    while (v->superview_) v = v->superview_;
    return v->window_;
}

bool View::findById(const std::string& id, std::shared_ptr<View>& out) {
    if (identifier == id) {
        out = shared_from_this();
        return true;
    }
    for (auto& v : subviews_)
        if (v->findById(id, out)) return true;
    return false;
}

bool View::findByTitle(const std::string& title, std::shared_ptr<View>& out) {
    if ((kind_ == Kind::Button || kind_ == Kind::Label) && displayText() == title) {
        out = shared_from_this();
        return true;
    }
    for (auto& v : subviews_)
        if (v->findByTitle(title, out)) return true;
    return false;
}

std::shared_ptr<View> View::find(const std::string& identifierOrTitle) {
    std::shared_ptr<View> out;
    if (!identifierOrTitle.empty() && findById(identifierOrTitle, out)) return out;
    if (findByTitle(identifierOrTitle, out)) return out;
    return nullptr;
}

void View::walk(const std::function<void(View&)>& visit) {
    visit(*this);
    auto subs = subviews_;
    for (auto& v : subs) v->walk(visit);
}

// ---- StackView ----

void StackView::setCustomSpacing(double gap, const View& after) {
    for (auto& [v, g] : custom_)
        if (v == &after) {
            g = gap;
            return;
        }
    custom_.emplace_back(&after, gap);
}

double StackView::spacingAfter(const View& v) const {
    for (const auto& [w, g] : custom_)
        if (w == &v) return g;
    return spacing;
}

// ---- Button ----

void Button::sizeToFit() {
    double pad = bezel == Bezel::Borderless ? 8 : controlSize == ControlSize::Small ? 20 : 24;
    double h = bezel == Bezel::Borderless ? std::ceil(font.size * 1.4) : controlSize == ControlSize::Small ? 28 : 32;
    double w = std::ceil(textWidth(title, font) + pad);
    if (!image.empty() && title.empty()) w = std::max(w, 24.0);
    setFrameSize(w, h);
}

bool Button::performClick() {
    if (!enabled || !action) return false;
    // A copy: the action may replace the button's own action or drop the button.
    auto run = action;
    auto keep = shared_from_this();
    run(*this);
    return true;
}

// ---- TextView ----

void TextView::setText(StyledText t) {
    text_ = std::move(t);
    setSelection({text_.size(), 0});
}

void TextView::setPlainText(const std::string& t) {
    TextAttributes a;
    a.font = font;
    a.color = textColor;
    setText(StyledText(t, a));
}

void TextView::editAttributes(Range r, const std::function<void(TextAttributes&)>& change) {
    text_.edit(r.location, r.length, change);
}

void TextView::setSelection(Range r) {
    r.location = std::min(r.location, text_.size());
    r.length = std::min(r.length, text_.size() - r.location);
    selection_ = r;
}

void TextView::insertText(std::string_view typed) {
    text_.replace(selection_.location, selection_.length, typed, typingAttributes);
    selection_ = {selection_.location + typed.size(), 0};
}

// ---- ScrollView ----

void ScrollView::setDocumentView(const std::shared_ptr<View>& v) {
    if (document_) document_->removeFromSuperview();
    document_ = v;
    if (v) addSubview(v);
}

Size ScrollView::contentSize() const {
    double b = bordered ? 2 : 0;
    return {std::max(0.0, frame().width - b), std::max(0.0, frame().height - b)};
}

// ---- UiWindow ----

std::shared_ptr<UiWindow> UiWindow::make(std::string title, Size content, unsigned style) {
    std::shared_ptr<UiWindow> w(new UiWindow);
    w->title = std::move(title);
    w->style = style;
    w->frame_ = {0, 0, content.width, content.height + w->chrome()};
    w->content_ = View::make({0, 0, content.width, content.height});
    w->content_->window_ = w.get();
    return w;
}

UiWindow::~UiWindow() {
    if (content_) content_->window_ = nullptr;
}

void UiWindow::setContentSize(Size s) {
    double top = frame_.y + frame_.height;
    double h = s.height + chrome();
    setFrame({frame_.x, top - h, s.width, h});
}

void UiWindow::setFrame(const Rect& r) {
    frame_ = r;
    content_->setFrame({0, 0, r.width, std::max(0.0, r.height - chrome())});
}

void UiWindow::center() {
    frame_.x = std::floor(screen.x + (screen.width - frame_.width) / 2);
    // A little above the middle, as the platform places centred windows.
    frame_.y = std::floor(screen.y + (screen.height - frame_.height) * 2 / 3);
}

void UiWindow::makeKeyAndOrderFront() {
    visible_ = true;
    ui().windowOrderedFront(shared_from_this(), true);
}

void UiWindow::orderFront() {
    visible_ = true;
    ui().windowOrderedFront(shared_from_this(), false);
}

void UiWindow::orderOut() {
    if (!visible_) return;
    visible_ = false;
    ui().windowOrderedOut(*this);
}

void UiWindow::close() {
    auto keep = shared_from_this();  // the hook may drop the controller that holds the window
    if (onWillClose) {
        auto hook = onWillClose;
        hook();
    }
    orderOut();
}

bool UiWindow::isKey() const {
    auto k = ui().keyWindow();
    return visible_ && k.get() == this;
}

} // namespace platform
