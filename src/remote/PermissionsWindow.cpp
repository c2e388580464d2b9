#include "remote/PermissionsWindow.h"

#include "main/Kind.h"
#include "platform/Screen.h"
#include "platform/SystemInfo.h"
#include "platform/Widgets.h"

#include <algorithm>

using platform::Button;
using platform::Font;
using platform::FontWeight;
using platform::Label;
using platform::StackView;
using platform::SystemColor;
using platform::UiColor;
using platform::View;

namespace {

UiColor named(SystemColor c) { return UiColor::named(c); }

std::shared_ptr<Label> label(const std::string& text, double size, FontWeight weight, std::optional<UiColor> colour,
                             double wrapWidth = 0) {
    auto l = Label::make(text, Font::system(size, weight), std::move(colour));
    l->wraps = wrapWidth > 0;
    l->maxLayoutWidth = wrapWidth;
    l->selectable = false;
    return l;
}

bool newSettings() { return platform::systemInfo().osVersion().major >= 27; }

} // namespace

std::shared_ptr<PermissionsWindow>& PermissionsWindow::shared() {
    static std::shared_ptr<PermissionsWindow> instance;  // main thread only
    return instance;
}

void PermissionsWindow::present(const std::optional<std::string>& reason) {
    auto& d = platform::dispatch();
    if (!d.isMainThread()) {
        d.main().async([reason] { present(reason); });
        return;
    }
    auto& guide = shared();
    if (!guide) {
        guide = std::shared_ptr<PermissionsWindow>(new PermissionsWindow());
        guide->buildBody();
    }
    guide->show(reason);
}

bool PermissionsWindow::allGranted() { return platform::screen().captureAllowed() && platform::input().trusted(); }

std::string PermissionsWindow::accessibilityPaneName() {
    return newSettings() ? "Device Control and Data Access" : "Accessibility";
}

std::shared_ptr<platform::UiWindow> PermissionsWindow::openWindow() {
    auto& guide = shared();
    return guide && guide->window_ && guide->window_->isVisible() ? guide->window_ : nullptr;
}

PermissionsWindow::PermissionsWindow() : accent_(named(SystemColor::ControlAccent)) {
    const std::string app(Kind::appName);
    items_.push_back(Item{"Screen Recording", "Lets a technician see this screen during remote support.",
                          "After you switch this on you may need to quit and reopen " + app + ".",
                          [] { return platform::screen().captureAllowed(); },
                          [] {
                              platform::screen().requestCaptureAccess();
                              platform::ui().openURL(
                                  "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
                          }});
    items_.push_back(Item{accessibilityPaneName(), "Lets a technician use the mouse and keyboard during remote support.",
                          "Find " + app + " under " + accessibilityPaneName() + " and turn it on.",
                          [] { return platform::input().trusted(); },
                          [] {
                              platform::input().promptForTrust();
                              platform::ui().openURL(
                                  newSettings() ? "x-apple.systempreferences:com.apple.preference.security"
                                                : "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
                          }});
    reasonLabel_ = label("", 13, FontWeight::Medium, accent_, 452);
    reasonLabel_->setHidden(true);
    statusLabel_ = label("", 13, FontWeight::Semibold, named(SystemColor::SecondaryLabel));

    window_ = platform::UiWindow::make("Remote support permissions", {width_, 320},
                                       platform::UiWindow::Titled | platform::UiWindow::Closable);
    window_->level = 3;  // floating
}

PermissionsWindow::~PermissionsWindow() {
    if (timer_) timer_->cancel();
}

std::shared_ptr<Button> PermissionsWindow::pill(const std::string& title, bool filled, UiColor colour) {
    auto b = Button::make(title);
    b->bezel = Button::Bezel::Borderless;
    b->font = Font::system(13, FontWeight::Semibold);
    b->layer.cornerRadius = 15;
    if (filled) {
        b->titleColor = UiColor::fixed(platform::Color{1, 1, 1, 1});
        b->layer.fill = colour;
    } else {
        b->titleColor = colour;
        b->layer.border = colour;
        b->layer.borderAlpha = 0.6;
        b->layer.borderWidth = 1;
    }
    b->sizeToFit();
    double intrinsic = platform::textWidth(title, b->font);
    b->setFrameSize(std::max(intrinsic + 28, 76.0), 30);
    return b;
}

void PermissionsWindow::buildBody() {
    const std::string app(Kind::appName);
    auto content = window_->contentView();
    auto stack = StackView::make(StackView::Axis::Vertical, 12);
    stack->alignment = StackView::Alignment::Leading;
    stack->identifier = "guide";
    stack->setFrame({24, 22, width_ - 48, 320 - 44});
    stack->autoresizing = platform::Resize::FlexWidth | platform::Resize::FlexHeight;

    stack->addArranged(label("REMOTE SUPPORT", 11, FontWeight::Bold, accent_));
    stack->addArranged(label("Allow remote support on this Mac", 20, FontWeight::Semibold, named(SystemColor::Label), 452));
    stack->addArranged(reasonLabel_);
    auto intro = label("So a technician can help, macOS needs you to turn on two permissions for " + app +
                           ". The ticks below update as you switch them on.",
                       13, FontWeight::Regular, named(SystemColor::SecondaryLabel), 452);
    stack->addArranged(intro);
    stack->setCustomSpacing(18, *intro);

    std::weak_ptr<PermissionsWindow> weak = weak_from_this();
    for (size_t i = 0; i < items_.size(); ++i) {
        auto row = std::make_shared<Row>();
        row->item = items_[i];
        auto line = StackView::make(StackView::Axis::Horizontal, 10);
        line->alignment = StackView::Alignment::Top;
        line->setFrameSize(452, 64);
        line->identifier = "row" + std::to_string(i + 1);
        row->dot = View::make({0, 0, 12, 12});
        row->dot->layer.cornerRadius = 6;
        row->dot->identifier = "dot" + std::to_string(i + 1);
        auto column = StackView::make(StackView::Axis::Vertical, 2);
        column->alignment = StackView::Alignment::Leading;
        column->addArranged(label(row->item.title, 14, FontWeight::Semibold, named(SystemColor::Label)));
        column->addArranged(label(row->item.purpose, 12, FontWeight::Regular, named(SystemColor::SecondaryLabel), 302));
        column->addArranged(label(row->item.note, 11, FontWeight::Regular, named(SystemColor::TertiaryLabel), 302));
        row->statusText = label("", 11, FontWeight::Semibold, std::nullopt);
        row->statusText->identifier = "status" + std::to_string(i + 1);
        column->addArranged(row->statusText);
        row->button = pill("Open Settings", false, accent_);
        row->button->identifier = "open" + std::to_string(i + 1);
        Item item = row->item;
        row->button->action = [item, weak](Button&) {
            item.request();
            if (auto self = weak.lock()) self->refreshSoon();
        };
        line->addArranged(row->dot);
        line->addArranged(column);
        line->addArranged(View::make());
        line->addArranged(row->button);
        row->view = line;
        row->setGranted(row->item.isGranted());
        stack->addArranged(line);
        rows_.push_back(row);
    }
    stack->addArranged(statusLabel_);
    stack->setCustomSpacing(18, *statusLabel_);

    auto bar = StackView::make(StackView::Axis::Horizontal, 0);
    bar->distribution = StackView::Distribution::Fill;
    bar->setFrameSize(452, 30);
    bar->addArranged(View::make());
    auto done = pill("Done", true, accent_);
    done->action = [weak](Button&) {
        if (auto self = weak.lock()) self->closeCard();
    };
    bar->addArranged(done);
    stack->addArranged(bar);
    content->addSubview(stack);
    window_->onWillClose = [weak] {
        if (auto self = weak.lock()) self->windowWillClose();
    };
}

void PermissionsWindow::Row::setGranted(bool granted) {
    dot->layer.fill = named(granted ? SystemColor::Green : SystemColor::Orange);
    statusText->setText(granted ? "✓ On" : "Needs turning on");
    statusText->color = named(granted ? SystemColor::Green : SystemColor::Orange);
    button->setHidden(granted);
}

void PermissionsWindow::refresh() {
    bool all = true;
    for (auto& row : rows_) {
        bool granted = row->item.isGranted();
        row->setGranted(granted);
        all = all && granted;
    }
    statusLabel_->setText(all ? "✓ All set — remote support is ready." : "Waiting for the switches above…");
    statusLabel_->color = named(all ? SystemColor::Green : SystemColor::SecondaryLabel);
}

void PermissionsWindow::refreshSoon() {
    std::weak_ptr<PermissionsWindow> weak = weak_from_this();
    platform::dispatch().main().after(0.4, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void PermissionsWindow::show(const std::optional<std::string>& reason) {
    if (reason && !reason->empty()) {
        reasonLabel_->setText(*reason);
        reasonLabel_->setHidden(false);
    }
    refresh();
    auto& ui = platform::ui();
    // The policy from before the first showing is the one to go back to.
    if (!window_->isVisible()) previousPolicy_ = ui.activationPolicy();
    ui.setActivationPolicy(platform::ActivationPolicy::Regular);
    ui.activate();
    window_->center();
    window_->makeKeyAndOrderFront();
    if (timer_) timer_->cancel();
    std::weak_ptr<PermissionsWindow> weak = weak_from_this();
    timer_ = platform::dispatch().timer(platform::dispatch().main(), 1.5, 1.5, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void PermissionsWindow::closeCard() { window_->close(); }

void PermissionsWindow::windowWillClose() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    platform::ui().setActivationPolicy(previousPolicy_);
    // The next present() builds a fresh guide; this one goes once the window has closed.
    auto keep = shared();
    shared().reset();
    platform::dispatch().main().async([keep] {});
}
