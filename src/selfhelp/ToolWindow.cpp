#include "selfhelp/ToolWindow.h"

#include "main/Kind.h"
#include "main/Theme.h"

#include <algorithm>
#include <mutex>

namespace selfhelp {

using namespace platform;

namespace {

std::mutex& hookLock() {
    static std::mutex m;
    return m;
}
ReportHook& hookSlot() {
    static ReportHook h;
    return h;
}

} // namespace

UiColor secondaryColour() { return UiColor::named(SystemColor::SecondaryLabel); }
UiColor namedColour(SystemColor c) { return UiColor::named(c); }

std::string plural(size_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void ToolWindow::setReportHook(ReportHook hook) {
    std::lock_guard<std::mutex> g(hookLock());
    hookSlot() = std::move(hook);
}

void ToolWindow::report(const std::string& fix, const std::string& label, const std::string& result) {
    ReportHook hook;
    {
        std::lock_guard<std::mutex> g(hookLock());
        hook = hookSlot();
    }
    if (hook) hook(fix, label, result);
}

ToolWindow::ToolWindow(Layout layout) : layout_(std::move(layout)) {
    // Titled, closable, miniaturisable and resizable; not restored by the system.
    window_ = UiWindow::make(std::string(Kind::appName) + " · " + layout_.toolName, layout_.content,
                             UiWindow::Titled | UiWindow::Closable | UiWindow::Miniaturizable | UiWindow::Resizable);
    window_->minSize = layout_.minimum;
    Theme::apply(window_.get());
    stack_ = StackView::make(StackView::Axis::Vertical, layout_.spacing);
    stack_->alignment = StackView::Alignment::Leading;
    stack_->identifier = "stack";
    statusLabel_ = Label::make(layout_.status, Font::system(12), secondaryColour());
    statusLabel_->identifier = "status";
}

void ToolWindow::show() {
    window_->makeKeyAndOrderFront();
}

void ToolWindow::buildFrame(const std::vector<std::shared_ptr<Button>>& buttons, double extraTop) {
    auto content = window_->contentView();
    if (!content) return;
    const double w = layout_.content.width, h = layout_.content.height;

    headerLabel_ = Label::make(layout_.heading, Font::bold(18));
    headerLabel_->identifier = "heading";
    headerLabel_->setFrame({20, h - 16 - 22, w - 40, 22});
    headerLabel_->autoresizing = Resize::FlexWidth | Resize::FlexMinY;
    content->addSubview(headerLabel_);

    const double statusTop = h - 16 - 22 - 4 - extraTop;
    statusLabel_->setFrame({20, statusTop - 16, w - 40, 16});
    statusLabel_->autoresizing = Resize::FlexWidth | Resize::FlexMinY;
    content->addSubview(statusLabel_);

    double x = 16;
    for (const auto& b : buttons) {
        b->bezel = Button::Bezel::Rounded;
        b->sizeToFit();
        b->setFrameOrigin(x, 14);
        b->autoresizing = Resize::FlexMaxX | Resize::FlexMaxY;
        content->addSubview(b);
        x += b->frame().width + 10;
    }
    const double buttonTop = buttons.empty() ? 14 : 14 + buttons.front()->frame().height;

    scroll_ = ScrollView::make({16, buttonTop + 12, w - 32, std::max(0.0, statusTop - 16 - 10 - buttonTop - 12)});
    scroll_->verticalScroller = true;
    scroll_->drawsBackground = false;
    scroll_->autoresizing = Resize::FlexWidth | Resize::FlexHeight;
    auto document = View::make({0, 0, scroll_->frame().width, scroll_->frame().height});
    document->flipped = true;
    document->autoresizing = Resize::FlexWidth;
    stack_->setFrame({2, 4, document->frame().width - 4, std::max(0.0, document->frame().height - 8)});
    stack_->autoresizing = Resize::FlexWidth | Resize::FlexHeight;
    document->addSubview(stack_);
    scroll_->setDocumentView(document);
    content->addSubview(scroll_);
}

void ToolWindow::setStatus(const std::string& text) { statusLabel_->setText(text); }

void ToolWindow::clearStack() { stack_->removeAllSubviews(); }

void ToolWindow::append(const std::shared_ptr<View>& v) { stack_->addArranged(v); }

std::shared_ptr<Label> ToolWindow::label(const CardLine& line) {
    auto l = Label::make(line.text, line.font, line.color);
    l->wraps = line.wraps;
    return l;
}

std::shared_ptr<View> ToolWindow::card(const std::vector<CardLine>& lines, const std::vector<double>& gaps,
                                       double topBottom, double sides, double minWidth) {
    auto plate = View::make();
    plate->layer.fill = UiColor::named(SystemColor::TextBackground);
    plate->layer.fillAlpha = 0.5;
    plate->layer.cornerRadius = 8;
    plate->flipped = true;
    double y = topBottom;
    for (size_t i = 0; i < lines.size(); ++i) {
        auto l = label(lines[i]);
        const double lineHeight = std::max(14.0, lines[i].font.size + 4);
        l->setFrame({sides, y, minWidth - 2 * sides, lineHeight});
        l->autoresizing = Resize::FlexWidth;
        plate->addSubview(l);
        y += lineHeight;
        if (i + 1 < lines.size()) y += i < gaps.size() ? gaps[i] : 2;
    }
    plate->setFrame({0, 0, minWidth, y + topBottom});
    return plate;
}

void ToolWindow::copyForSupport(const std::string& text) {
    ui().setPasteboardString(text);
    setStatus(copiedText);
}

} // namespace selfhelp
