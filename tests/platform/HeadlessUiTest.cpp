// The headless interface's terminal: every line carries "ui: ", and the status item's menu is
// printed whole once, then only as the lines that changed.
#include "platform/Ui.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace platform;

namespace {

Menu headlessMenu(const std::vector<std::string>& titles) {
    Menu m;
    for (const auto& t : titles) {
        if (t == "-")
            m.separator();
        else
            m.add(MenuItem::label(t));
    }
    return m;
}

std::string printedBy(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HeadlessUiTest, MenuIsPrintedWholeOnceThenOnlyWhatChanged) {
    auto headless = makeHeadlessUi();
    auto item = headless->makeStatusItem();
    const Menu first = headlessMenu({"Signed in", "Web filtering: checking…", "-", "Quit"});
    EXPECT_EQ(printedBy([&] { item->setMenu(first); }),
              "ui: status item menu:\n"
              "ui:   0|Signed in|plain|disabled|-|-|-\n"
              "ui:   0|Web filtering: checking…|plain|disabled|-|-|-\n"
              "ui:   0|----\n"
              "ui:   0|Quit|plain|disabled|-|-|-\n");
    // The scripted looks rebuild the same menu every few seconds: nothing to print.
    EXPECT_EQ(printedBy([&] { item->setMenu(first); }), "");
    EXPECT_EQ(printedBy([&] { item->popUp(first); }), "");

    const Menu second = headlessMenu({"Signed in", "Web filtering: Active", "-", "Chat to Colleagues", "Quit"});
    EXPECT_EQ(printedBy([&] { item->setMenu(second); }),
              "ui: status item menu changed:\n"
              "ui:   at line 2:\n"
              "ui:   - 0|Web filtering: checking…|plain|disabled|-|-|-\n"
              "ui:   + 0|Web filtering: Active|plain|disabled|-|-|-\n"
              "ui:   at line 4:\n"
              "ui:   + 0|Chat to Colleagues|plain|disabled|-|-|-\n");
    EXPECT_EQ(printedBy([&] { item->setMenu(second); }), "");

    // Lines going at the end, and a menu emptied whole.
    EXPECT_EQ(printedBy([&] { item->setMenu(headlessMenu({"Signed in", "Web filtering: Active"})); }),
              "ui: status item menu changed:\n"
              "ui:   at line 3:\n"
              "ui:   - 0|----\n"
              "ui:   - 0|Chat to Colleagues|plain|disabled|-|-|-\n"
              "ui:   - 0|Quit|plain|disabled|-|-|-\n");
    EXPECT_EQ(printedBy([&] { item->setMenu(Menu{}); }),
              "ui: status item menu changed:\n"
              "ui:   at line 1:\n"
              "ui:   - 0|Signed in|plain|disabled|-|-|-\n"
              "ui:   - 0|Web filtering: Active|plain|disabled|-|-|-\n");
}

TEST(HeadlessUiTest, EveryLineOfAMultiLineTextCarriesThePrefix) {
    auto headless = makeHeadlessUi();
    UserNotification n;
    n.title = "Call this person";
    n.body = "Dana Client\nTicket T-101 · at 10:15";
    EXPECT_EQ(printedBy([&] { headless->addNotification(n); }),
              "ui: notification: Call this person — Dana Client\n"
              "ui: Ticket T-101 · at 10:15\n");
    Alert a;
    a.message = "Quorvell";
    a.informative = "First line\n\nThird line";
    EXPECT_EQ(printedBy([&] { headless->runModal(a); }),
              "ui: alert: Quorvell — First line\n"
              "ui: \n"
              "ui: Third line\n"
              "ui: alert answered: OK\n");
}

// The first of the scripted answers that the alert holds; the texts go into its text fields.
TEST(HeadlessUiTest, ScriptedRunsTypeIntoTextFieldsInOrderButNeverIntoPasswords) {
    ScopedVariable answer("QV_HEADLESS_ANSWER", "Open|Report it|Cancel");
    ScopedVariable fields("QV_HEADLESS_FIELDS", "phish@example.test||Link goes elsewhere");
    auto headless = makeHeadlessUi();
    Alert a;
    a.message = "Report a suspicious email";
    a.buttons = {"Report it", "Cancel"};
    for (auto kind : {AlertField::Kind::Label, AlertField::Kind::Text, AlertField::Kind::Secure,
                      AlertField::Kind::Text, AlertField::Kind::Text, AlertField::Kind::Text}) {
        AlertField f;
        f.kind = kind;
        f.text = kind == AlertField::Kind::Label ? "From" : "";
        a.fields.push_back(f);
    }
    AlertAnswer got;
    printedBy([&] { got = headless->runModal(a); });
    EXPECT_EQ(got.button, alertFirstButton);
    EXPECT_EQ(got.values, (std::vector<std::string>{"From", "phish@example.test", "", "", "Link goes elsewhere", ""}));
}

} // namespace
