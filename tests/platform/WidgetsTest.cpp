// Ordinary windows of the UI stand-in, driven as a controller and a user would.
#include "platform/Widgets.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace platform;
using qvtest::UiDriver;
using ::testing::ElementsAre;

namespace {

// A small controller: builds its window once and keeps the views it changes later.
struct Controller {
    std::shared_ptr<UiWindow> window = UiWindow::make("Tool", {400, 300}, UiWindow::Titled | UiWindow::Closable |
                                                                              UiWindow::Resizable);
    std::shared_ptr<Label> status = Label::make("Waiting…");
    std::shared_ptr<Button> go = Button::make("Go");
    std::shared_ptr<TextView> input = TextView::make({10, 10, 300, 60});
    std::vector<std::string> said;
    std::vector<std::string> commands;
    int closes = 0;

    Controller() {
        window->minSize = {300, 200};
        status->identifier = "status";
        status->setFrame({10, 270, 380, 20});
        status->autoresizing = Resize::FlexWidth | Resize::FlexMinY;
        go->keyEquivalent = "\r";
        go->setFrame({320, 10, 70, 60});
        go->autoresizing = Resize::FlexMinX;
        go->action = [this](Button&) { said.push_back(input->plainText()); };
        input->identifier = "input";
        input->autoresizing = Resize::FlexWidth;
        input->onCommand = [this](TextView&, const std::string& c) {
            commands.push_back(c);
            return false;
        };
        window->onWillClose = [this] { ++closes; };
        auto c = window->contentView();
        c->addSubview(status);
        c->addSubview(go);
        c->addSubview(input);
        window->makeFirstResponder(input);
    }
};

class WidgetsTest : public ::testing::Test {
protected:
    VirtualTime vt;
    std::shared_ptr<UiDriver> ui = UiDriver::install();
};

TEST_F(WidgetsTest, CloseHidesAndKeepsTheWindowAndItsState) {
    Controller c;
    EXPECT_TRUE(ui->openWindows().empty());
    c.window->center();
    c.window->makeKeyAndOrderFront();
    EXPECT_EQ(ui->window("Tool"), c.window);
    EXPECT_TRUE(c.window->isKey());
    EXPECT_EQ(c.window->frame(), (Rect{520, 364, 400, 328}));

    c.status->setText("Done");
    EXPECT_TRUE(UiDriver::closeWindow(*c.window));
    EXPECT_EQ(c.closes, 1);
    EXPECT_TRUE(ui->openWindows().empty());
    EXPECT_FALSE(UiDriver::clickIn(*c.window, "Go")) << "a hidden window takes no clicks";

    c.window->makeKeyAndOrderFront();
    EXPECT_THAT(ui->openWindowTitles(), ElementsAre("Tool"));
    EXPECT_EQ(UiDriver::text(*c.window, "status"), "Done");

    // A second window in front becomes key; ordering it out gives the key back.
    auto other = UiWindow::make("Other", {100, 100}, UiWindow::Titled);
    other->makeKeyAndOrderFront();
    EXPECT_THAT(ui->openWindowTitles(), ElementsAre("Other", "Tool"));
    EXPECT_FALSE(UiDriver::closeWindow(*other)) << "no close button";
    other->orderOut();
    EXPECT_TRUE(c.window->isKey());
}

TEST_F(WidgetsTest, ResizeFollowsEachViewsRuleAndTheMinimumSize) {
    Controller c;
    c.window->makeKeyAndOrderFront();
    auto sc = ScrollView::make({20, 80, 200, 100});
    sc->autoresizing = Resize::FlexWidth | Resize::FlexHeight;
    sc->bordered = true;
    auto doc = View::make({0, 0, 198, 98});
    doc->autoresizing = Resize::FlexWidth;
    sc->setDocumentView(doc);
    int frameChanges = 0;
    sc->onFrameChange = [&] { ++frameChanges; };
    c.window->contentView()->addSubview(sc);

    struct Case {
        double w, h;
        Rect status, go, input, scroll, doc;
    };
    const Case cases[] = {
        {500, 400, {10, 370, 480, 20}, {420, 10, 70, 60}, {10, 10, 400, 60}, {20, 80, 300, 200}, {0, 0, 298, 98}},
        // Below the minimum: held at 300 × 200.
        {100, 50, {10, 170, 280, 20}, {220, 10, 70, 60}, {10, 10, 200, 60}, {20, 80, 100, 0}, {0, 0, 98, 98}},
        {400, 300, {10, 270, 380, 20}, {320, 10, 70, 60}, {10, 10, 300, 60}, {20, 80, 200, 100}, {0, 0, 198, 98}},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(UiDriver::resize(*c.window, k.w, k.h));
        EXPECT_EQ(c.status->frame(), k.status) << k.w;
        EXPECT_EQ(c.go->frame(), k.go) << k.w;
        EXPECT_EQ(c.input->frame(), k.input) << k.w;
        EXPECT_EQ(sc->frame(), k.scroll) << k.w;
        EXPECT_EQ(doc->frame(), k.doc) << k.w;
    }
    EXPECT_EQ(frameChanges, 3);
    EXPECT_EQ(sc->contentSize(), (Size{198, 98}));

    c.window->style = UiWindow::Titled;
    EXPECT_FALSE(UiDriver::resize(*c.window, 600, 600));
}

TEST_F(WidgetsTest, KeysGoToEnabledKeyButtonsThenToTheFirstResponder) {
    Controller c;
    c.window->makeKeyAndOrderFront();
    ASSERT_TRUE(UiDriver::type(*c.input, "héllo"));
    EXPECT_TRUE(UiDriver::pressKey(*c.window, "\r"));
    EXPECT_THAT(c.said, ElementsAre("héllo"));
    EXPECT_TRUE(c.commands.empty());

    // Disabled or hidden, the button lets Return through to the text view, whose hook did not
    // handle it: a line feed goes in at the insertion point.
    c.go->setEnabled(false);
    EXPECT_TRUE(UiDriver::pressKey(*c.window, "\r"));
    c.go->setEnabled(true);
    c.go->setHidden(true);
    EXPECT_TRUE(UiDriver::pressKey(*c.window, "\r", false, true));
    EXPECT_THAT(c.commands, ElementsAre("insertNewline:", "insertLineBreak:"));
    EXPECT_EQ(c.input->plainText(), "héllo\n\n");
    EXPECT_FALSE(UiDriver::clickView(*c.go));

    // A hook that handles the command keeps the text as it is.
    c.input->onCommand = [](TextView&, const std::string& cmd) { return cmd == "insertNewline:"; };
    EXPECT_TRUE(UiDriver::pressKey(*c.window, "\r"));
    EXPECT_FALSE(UiDriver::pressKey(*c.window, "\x1b"));
    EXPECT_EQ(c.input->plainText(), "héllo\n\n");

    // Typing replaces the selection in the typing attributes.
    ASSERT_TRUE(UiDriver::select(*c.input, "é"));
    c.input->typingAttributes.font = Font::bold(13);
    UiDriver::type(*c.input, "E");
    EXPECT_EQ(c.input->plainText(), "hEllo\n\n");
    EXPECT_EQ(c.input->selection(), (TextView::Range{2, 0}));
    EXPECT_EQ(c.input->text().runs().at(1), (TextRun{"E", c.input->typingAttributes}));

    // A text field as first responder: Return submits, Command-R reaches a Command button.
    auto field = TextField::make("Name");
    std::string submitted;
    field->onSubmit = [&](TextField& f) { submitted = f.text; };
    int refreshes = 0;
    auto refresh = Button::make("Refresh", [&](Button&) { ++refreshes; });
    refresh->keyEquivalent = "r";
    refresh->keyCommand = true;
    c.window->contentView()->addSubview(field);
    c.window->contentView()->addSubview(refresh);
    c.window->makeFirstResponder(field);
    UiDriver::type(*field, "example.com");
    EXPECT_TRUE(UiDriver::pressKey(*c.window, "\r"));
    EXPECT_EQ(submitted, "example.com");
    EXPECT_TRUE(UiDriver::pressKey(*c.window, "r", true));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(field->text, "example.com");
}

TEST_F(WidgetsTest, LinksOpenThroughTheHookOrTheWorkspace) {
    Controller c;
    TextAttributes plain;
    TextAttributes link;
    link.link = "https://example.com/a";
    link.underline = 1;
    c.input->append("see ", plain);
    c.input->append("the guide", link);
    link.link = "file:///etc/passwd";
    c.input->append(" or this", link);

    EXPECT_TRUE(UiDriver::clickLink(*c.input, "the guide"));
    EXPECT_THAT(ui->openedUrls(), ElementsAre("https://example.com/a"));
    std::vector<std::string> seen;
    c.input->onLinkClick = [&](TextView&, const std::string& l) {
        seen.push_back(l);
        return true;
    };
    EXPECT_TRUE(UiDriver::clickLink(*c.input, "file:///etc/passwd"));
    EXPECT_FALSE(UiDriver::clickLink(*c.input, "see "));
    EXPECT_THAT(seen, ElementsAre("file:///etc/passwd"));
    EXPECT_EQ(ui->openedUrls().size(), 1u);
}

TEST_F(WidgetsTest, PopUpsPanelsSheetsAndPasteboard) {
    Controller c;
    c.window->makeKeyAndOrderFront();
    std::vector<nlohmann::json> picked;
    Menu m;
    m.add(MenuItem::make("Ann", [&](const nlohmann::json& v) { picked.push_back(v); }, 7));
    ui->popUpMenu(m, *c.go, 0, 60);
    EXPECT_TRUE(ui->pickInPopUp({"Ann"}));
    EXPECT_FALSE(ui->pickInPopUp({"Bob"}));
    EXPECT_THAT(picked, ElementsAre(7));

    std::vector<std::optional<std::string>> chosen;
    ui->runOpenPanel({"Send", "Pick one", true, false, false}, [&](std::optional<std::string> p) { chosen.push_back(p); });
    ui->runOpenPanel({}, [&](std::optional<std::string> p) { chosen.push_back(p); });
    EXPECT_EQ(ui->openPanels().at(0).prompt, "Send");
    EXPECT_TRUE(ui->answerOpenPanel("/tmp/a.png"));
    EXPECT_TRUE(ui->answerOpenPanel(std::nullopt));
    EXPECT_FALSE(ui->answerOpenPanel("/x"));
    EXPECT_THAT(chosen, ElementsAre(std::optional<std::string>("/tmp/a.png"), std::nullopt));

    Alert a;
    a.message = "Card";
    a.fields.push_back(AlertField{AlertField::Kind::PopUp, "", "", {"One", "Two"}, 1});
    std::optional<AlertAnswer> answer;
    ui->beginSheet(*c.window, a, [&](const AlertAnswer& x) { answer = x; });
    EXPECT_EQ(ui->pendingSheets(), 1u);
    EXPECT_TRUE(ui->answerSheet(alertFirstButton));
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->values, ElementsAre("Two"));
    EXPECT_THAT(answer->selected, ElementsAre(1));

    ui->setPasteboardString("Mac health");
    EXPECT_EQ(ui->pasteboardString(), "Mac health");
}

TEST_F(WidgetsTest, HeadlessUiLogsAWindowOnceWhenItComesOnScreen) {
    auto headless = makeHeadlessUi();
    auto previous = setUi(headless);
    Controller c;
    ::testing::internal::CaptureStderr();
    c.window->makeKeyAndOrderFront();
    c.window->makeKeyAndOrderFront();
    c.window->close();
    std::string err = ::testing::internal::GetCapturedStderr();
    setUi(previous);
    EXPECT_EQ(err, "ui: window: Tool\n");
    EXPECT_TRUE(headless->onScreenWindows().empty());
}

TEST(StyledTextTest, RunsJoinSplitAndReplaceOnTheirBoundaries) {
    TextAttributes a, b;
    b.font = Font::bold(13);
    StyledText t;
    t.append("ab", a);
    t.append("", b);
    t.append("c", a);
    t.append("de", b);
    EXPECT_THAT(t.runs(), ElementsAre(TextRun{"abc", a}, TextRun{"de", b}));
    StyledText middle("bc", a);
    middle.append("d", b);
    EXPECT_EQ(t.slice(1, 3), middle);
    t.edit(2, 2, [](TextAttributes& x) { x.underline = 1; });
    TextAttributes au = a, bu = b;
    au.underline = bu.underline = 1;
    EXPECT_THAT(t.runs(), ElementsAre(TextRun{"ab", a}, TextRun{"c", au}, TextRun{"d", bu}, TextRun{"e", b}));
    t.replace(1, 3, "X", a);
    EXPECT_THAT(t.runs(), ElementsAre(TextRun{"aX", a}, TextRun{"e", b}));
    ASSERT_NE(t.attributesAt(2), nullptr);
    EXPECT_EQ(*t.attributesAt(2), b);
    EXPECT_EQ(*t.attributesAt(1), a);
    EXPECT_EQ(t.attributesAt(3), nullptr);
    EXPECT_EQ(t.plain(), "aXe");
    EXPECT_EQ(t.size(), 3u);
}

} // namespace
