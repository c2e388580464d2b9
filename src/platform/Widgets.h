#pragma once
// Windows built in code. Two forms:
//  - modal panels as data (Widget, WidgetWindow): a small value tree that the Ui runs modally
//    (Ui::runModalWindow); buttons end the loop with Ui::stopModal();
//  - ordinary windows (UiWindow and the View classes): retained objects that a controller
//    builds once, keeps and changes while they are on screen.
// Everything here is used on the main thread only.
#include "platform/Geometry.h"
#include "platform/StyledText.h"
#include "platform/Ui.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class TextAlign { Natural, Left, Center, Right };

// Edge distances of a child pinned inside its parent; nothing: not pinned on that edge.
struct Pins {
    std::optional<double> leading, trailing, top, bottom;
};

struct Widget {
    enum class Kind { View, HStack, VStack, Label, Button, Spacer };
    Kind kind = Kind::View;

    std::string name;  // an identifier for drivers ("badge", "close", ...); not shown

    // Label text or button title, and its look.
    std::string text;
    double fontSize = 13;
    FontWeight weight = FontWeight::Regular;
    std::optional<UiColor> textColor;  // nothing: the system label colour
    TextAlign align = TextAlign::Natural;
    bool selectable = false;
    double wrapWidth = 0;  // labels: preferred maximum layout width; 0: one line

    // The layer: fill, border and rounding.
    std::optional<UiColor> fill;
    double fillAlpha = 1;
    std::optional<UiColor> border;
    double borderAlpha = 1;
    double borderWidth = 0;
    double cornerRadius = 0;
    bool clipsToBounds = false;

    // Size: 0 is the intrinsic size.
    double width = 0, height = 0;
    double huggingPriority = 750;  // horizontal content hugging

    // Stacks: gap between children; extra gap after particular children (index -> gap).
    double spacing = 0;
    std::vector<std::pair<size_t, double>> customSpacing;
    bool centerAligned = false;  // cross-axis alignment: centred, else leading

    // Pinned inside the parent instead of being laid out by it (overlays, stripes).
    std::optional<Pins> pinned;

    // Buttons.
    bool bordered = true;
    std::string keyEquivalent;  // "\r" Return, "\x1b" Escape, empty: none
    std::function<void()> action;

    std::vector<Widget> children;

    Widget& add(Widget w) {
        children.push_back(std::move(w));
        return children.back();
    }
    // Depth-first search by name or, for buttons, by title.
    const Widget* find(const std::string& nameOrTitle) const {
        if (name == nameOrTitle || (kind == Kind::Button && text == nameOrTitle)) return this;
        for (const auto& c : children)
            if (auto f = c.find(nameOrTitle)) return f;
        return nullptr;
    }
    // Every button of the tree, in order.
    void buttons(std::vector<const Widget*>& out) const {
        if (kind == Kind::Button) out.push_back(this);
        for (const auto& c : children) c.buttons(out);
    }
};

// A borderless or titled window holding one content view.
struct WidgetWindow {
    std::string title;
    double width = 0;        // content width
    double height = 0;       // content height (0: the content's fitting height)
    bool borderless = false;
    bool opaque = true;
    bool clearBackground = false;
    bool hasShadow = true;
    int level = 0;           // 8: the modal-panel level
    bool movableByBackground = false;
    bool centred = false;
    Widget content;
};

// ---- ordinary windows ----------------------------------------------------------------------
//
// Frames are in points, origin at the bottom left of the superview (top left when the
// superview is flipped). A view owns its subviews; controllers keep shared_ptrs to the views
// they change later. When a view's size changes, its subviews follow their autoresizing rule.

class UiWindow;


// Which parts of a view's frame follow its superview's size: margins named by coordinate
// (MinY is the bottom margin, the top one in a flipped superview).
namespace Resize {
inline constexpr unsigned None = 0;
inline constexpr unsigned FlexMinX = 1;
inline constexpr unsigned FlexWidth = 2;
inline constexpr unsigned FlexMaxX = 4;
inline constexpr unsigned FlexMinY = 8;
inline constexpr unsigned FlexHeight = 16;
inline constexpr unsigned FlexMaxY = 32;
} // namespace Resize

// A layer's look: fill, border, rounding and shadow.
struct LayerStyle {
    std::optional<UiColor> fill;
    double fillAlpha = 1;
    std::optional<UiColor> border;
    double borderAlpha = 1;
    double borderWidth = 0;
    double cornerRadius = 0;
    std::optional<UiColor> shadow;
    double shadowRadius = 0;
    double shadowOpacity = 0;
    bool clips = false;
};

class View : public std::enable_shared_from_this<View> {
public:
    enum class Kind { Plain, Stack, Label, Button, TextField, TextView, Scroll, Image };

    explicit View(Kind kind = Kind::Plain) : kind_(kind) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    virtual ~View();
    static std::shared_ptr<View> make(Rect frame = {}) {
        auto v = std::make_shared<View>();
        v->frame_ = frame;
        return v;
    }

    Kind kind() const { return kind_; }

    std::string identifier;  // found by drivers; not shown
    std::string toolTip;
    LayerStyle layer;
    bool flipped = false;    // origin at the top left for the subviews
    unsigned autoresizing = Resize::None;
    // A mouse-down anywhere on the view (clickable cards).
    std::function<void()> onClick;
    // Runs after every change of the frame.
    std::function<void()> onFrameChange;

    Rect frame() const { return frame_; }
    // Sets the frame; when the size changed, the subviews follow their rules first.
    void setFrame(const Rect& r);
    void setFrameOrigin(double x, double y) { setFrame({x, y, frame_.width, frame_.height}); }
    void setFrameSize(double w, double h) { setFrame({frame_.x, frame_.y, w, h}); }

    bool hidden() const { return hidden_; }
    void setHidden(bool h) { hidden_ = h; }
    // Shown, with every superview shown, in a window that is on screen.
    bool onScreen() const;

    void addSubview(const std::shared_ptr<View>& v);
    void removeFromSuperview();
    void removeAllSubviews();
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }
    UiWindow* window() const;

    // Depth first: a view whose identifier matches, else one whose title matches (a button's
    // title, a label's text).
    std::shared_ptr<View> find(const std::string& identifierOrTitle);
    template <class T>
    std::shared_ptr<T> findAs(const std::string& identifierOrTitle) {
        return std::dynamic_pointer_cast<T>(find(identifierOrTitle));
    }
    // Every view of the subtree, depth first, this one included.
    void walk(const std::function<void(View&)>& visit);

    // What a driver reads as the view's text: a label's or field's text, a button's title, a
    // text view's plain text; empty for other views.
    virtual std::string displayText() const { return {}; }

private:
    friend class UiWindow;
    bool findById(const std::string& id, std::shared_ptr<View>& out);
    bool findByTitle(const std::string& title, std::shared_ptr<View>& out);
    void resizeSubviews(double oldWidth, double oldHeight);

    Kind kind_;
    Rect frame_;
    bool hidden_ = false;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
    UiWindow* window_ = nullptr;  // set on a window's content view
};

// Arranged subviews in a row or a column. The stand-in records the arrangement; it does not
// compute the frames of the arranged views.
class StackView : public View {
public:
    enum class Axis { Horizontal, Vertical };
    enum class Alignment { Leading, CenterX, Trailing, Top, CenterY, Bottom, Fill };
    enum class Distribution { Fill, FillEqually };

    explicit StackView(Axis axis = Axis::Vertical) : View(Kind::Stack), axis(axis) {}
    static std::shared_ptr<StackView> make(Axis axis, double spacing = 0) {
        auto s = std::make_shared<StackView>(axis);
        s->spacing = spacing;
        return s;
    }

    Axis axis;
    double spacing = 0;
    Alignment alignment = Alignment::Leading;
    Distribution distribution = Distribution::Fill;

    void addArranged(const std::shared_ptr<View>& v) { addSubview(v); }
    // The gap after `v` in place of `spacing`.
    void setCustomSpacing(double gap, const View& after);
    double spacingAfter(const View& v) const;

private:
    std::vector<std::pair<const View*, double>> custom_;
};

class Label : public View {
public:
    Label() : View(Kind::Label) {}
    static std::shared_ptr<Label> make(std::string text, Font font = Font::system(13),
                                       std::optional<UiColor> color = std::nullopt) {
        auto l = std::make_shared<Label>();
        l->text = std::move(text);
        l->font = font;
        l->color = std::move(color);
        return l;
    }

    std::string text;
    Font font = Font::system(13);
    std::optional<UiColor> color;  // nothing: the system label colour
    TextAlign align = TextAlign::Natural;
    bool wraps = false;
    double maxLayoutWidth = 0;     // wrapping labels: preferred maximum width
    bool selectable = false;
    std::optional<UiColor> textShadow;  // a glow behind the text
    double textShadowRadius = 0;

    void setText(std::string t) { text = std::move(t); }
    std::string displayText() const override { return text; }
};

class Button : public View {
public:
    enum class Bezel { Rounded, Recessed, Borderless, SquareShadowless, Push };
    enum class ControlSize { Regular, Small };

    Button() : View(Kind::Button) {}
    static std::shared_ptr<Button> make(std::string title, std::function<void(Button&)> action = {}) {
        auto b = std::make_shared<Button>();
        b->title = std::move(title);
        b->action = std::move(action);
        return b;
    }

    std::string title;
    Font font = Font::system(13);
    std::optional<UiColor> titleColor;
    Bezel bezel = Bezel::Rounded;
    std::optional<UiColor> bezelColor;
    ControlSize controlSize = ControlSize::Regular;
    TextAlign align = TextAlign::Center;
    std::string image;           // a symbol name; empty: none
    std::string imageDescription;
    std::optional<UiColor> tint;
    std::string keyEquivalent;   // "\r" Return, "\x1b" Escape, "r" ...; empty: none
    bool keyCommand = false;     // the key equivalent needs the Command key
    bool refusesFocus = false;
    int tag = 0;
    ItemState state = ItemState::Off;
    bool enabled = true;
    nlohmann::json represented;  // a value attached to the button
    std::function<void(Button& sender)> action;

    void setTitle(std::string t) { title = std::move(t); }
    void setEnabled(bool e) { enabled = e; }
    // Sizes the frame to the title: text width plus the bezel's padding.
    void sizeToFit();
    // Runs the action when the button is enabled and has one; false otherwise.
    bool performClick();
    std::string displayText() const override { return title; }
};

// One line of editable text.
class TextField : public View {
public:
    TextField() : View(Kind::TextField) {}
    static std::shared_ptr<TextField> make(std::string placeholder = {}) {
        auto f = std::make_shared<TextField>();
        f->placeholder = std::move(placeholder);
        return f;
    }

    std::string text;
    std::string placeholder;
    Font font = Font::system(13);
    bool editable = true;
    bool secure = false;
    bool enabled = true;
    std::function<void(TextField&)> onSubmit;  // Return
    std::function<void(TextField&)> onChange;  // after the user typed

    void setText(std::string t) { text = std::move(t); }
    std::string displayText() const override { return text; }
};

// Multi-line styled text with a selection. Hooks stand for the text view's delegate.
class TextView : public View {
public:
    struct Range {
        size_t location = 0, length = 0;
        bool operator==(const Range&) const = default;
    };

    TextView() : View(Kind::TextView) {}
    static std::shared_ptr<TextView> make(Rect frame = {}) {
        auto t = std::make_shared<TextView>();
        t->setFrame(frame);
        return t;
    }

    bool editable = true;
    bool selectable = true;
    bool richText = true;
    Font font = Font::system(13);        // for plain text set through setPlainText
    std::optional<UiColor> textColor;
    std::optional<UiColor> background;   // nothing: draws no background
    Size inset;
    TextAttributes typingAttributes;
    // A key command ("insertNewline:", "insertLineBreak:", "cancelOperation:"); true: handled,
    // so the text view does nothing more.
    std::function<bool(TextView&, const std::string& command)> onCommand;
    // A click on a link; true: handled. Unhandled links open through Ui::openURL.
    std::function<bool(TextView&, const std::string& link)> onLinkClick;
    std::function<void(TextView&)> onChange;  // after the user changed the text

    const StyledText& text() const { return text_; }
    std::string plainText() const { return text_.plain(); }
    void setText(StyledText t);
    // The text in `font` and `textColor`.
    void setPlainText(const std::string& t);
    void append(const StyledText& t) { text_.append(t); }
    void append(std::string_view t, const TextAttributes& a) { text_.append(t, a); }
    // Changes attributes over a range (bold, underline of a selection).
    void editAttributes(Range r, const std::function<void(TextAttributes&)>& change);

    Range selection() const { return selection_; }
    void setSelection(Range r);  // clipped to the text
    // Replaces the selection by typed text in the typing attributes; the insertion point
    // follows it.
    void insertText(std::string_view typed);

    void scrollToEnd() { ++scrolledToEnd_; }
    int scrolledToEnd() const { return scrolledToEnd_; }

    std::string displayText() const override { return text_.plain(); }

private:
    StyledText text_;
    Range selection_;
    int scrolledToEnd_ = 0;
};

class ScrollView : public View {
public:
    ScrollView() : View(Kind::Scroll) {}
    static std::shared_ptr<ScrollView> make(Rect frame = {}) {
        auto s = std::make_shared<ScrollView>();
        s->setFrame(frame);
        return s;
    }

    bool verticalScroller = true;
    bool bordered = false;  // a bezel border, one point on each side
    bool drawsBackground = true;

    void setDocumentView(const std::shared_ptr<View>& v);
    std::shared_ptr<View> documentView() const { return document_; }
    // The visible area (the clip view's size).
    Size contentSize() const;

private:
    std::shared_ptr<View> document_;
};

class ImageView : public View {
public:
    ImageView() : View(Kind::Image) {}
    static std::shared_ptr<ImageView> make(std::string symbol, std::string description = {}) {
        auto i = std::make_shared<ImageView>();
        i->symbol = std::move(symbol);
        i->description = std::move(description);
        return i;
    }
    std::string symbol;  // empty: no image
    std::string description;
    std::optional<UiColor> tint;
};

// A titled window with one content view. Closing only hides it; the controller keeps it and
// shows it again.
class UiWindow : public Window, public std::enable_shared_from_this<UiWindow> {
public:
    enum Style : unsigned { Titled = 1, Closable = 2, Miniaturizable = 4, Resizable = 8 };
    static constexpr double titleBarHeight = 28;
    // The screen's area for windows (below the menu bar).
    static constexpr Rect screen{0, 0, 1440, 875};

    static std::shared_ptr<UiWindow> make(std::string title, Size content, unsigned style);
    UiWindow(const UiWindow&) = delete;
    UiWindow& operator=(const UiWindow&) = delete;
    ~UiWindow() override;

    unsigned style = Titled | Closable | Miniaturizable | Resizable;
    Size minSize;
    int level = 0;  // 3: floating
    // Runs when the window is about to close, however it is closed.
    std::function<void()> onWillClose;

    std::shared_ptr<View> contentView() const { return content_; }
    Size contentSize() const { return {frame_.width, frame_.height - chrome()}; }
    // Resizes the content, keeping the top-left corner; subviews follow their rules.
    void setContentSize(Size s);
    Rect frame() const { return frame_; }
    void setFrame(const Rect& r);
    void center();

    // Orders the window front (and makes it key); the Ui lists it as on screen.
    void makeKeyAndOrderFront();
    void orderFront();
    void orderOut();
    // Runs onWillClose, then orders the window out.
    void close();
    bool isVisible() const { return visible_; }
    bool isKey() const;

    void makeFirstResponder(const std::shared_ptr<View>& v) { firstResponder_ = v; }
    std::shared_ptr<View> firstResponder() const { return firstResponder_.lock(); }

private:
    UiWindow() = default;
    double chrome() const { return (style & Titled) ? titleBarHeight : 0; }

    Rect frame_;
    std::shared_ptr<View> content_;
    bool visible_ = false;
    std::weak_ptr<View> firstResponder_;
};

} // namespace platform
