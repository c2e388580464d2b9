// Fixes run as real /bin/zsh children, from a private temporary file that never outlives the run.
#include "conversations/AssistantWindow.h"
#include "conversations/ConversationsTestEnv.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>

using platform::Button;
using platform::TextView;
using ::testing::ElementsAre;

namespace convtest {
namespace {


// Points the temporary folder at a folder of the test's own.
class TmpDirScope {
public:
    TmpDirScope() {
        const char* old = std::getenv("TMPDIR");
        if (old) previous_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~TmpDirScope() {
        if (previous_)
            ::setenv("TMPDIR", previous_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    bool empty() const { return std::filesystem::is_empty(dir_.path()); }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

TEST(AssistantFixesTest, OutputShapes) {
    TmpDirScope tmp;
    std::string five(5000, 'x');
    struct Case {
        std::string script;
        std::string output;
    };
    const Case cases[] = {
        {"echo out; echo err >&2", "out\n\nerr"},
        {"printf out; printf err >&2", "out\nerr"},
        {"echo only-err >&2; exit 4", "only-err"},
        {"true", "It finished with exit code 0 and said nothing."},
        {"exit 3", "It finished with exit code 3 and said nothing."},
        {"printf '%s' " + five, std::string(4000, 'x') + "\n… [cut]"},
        {"echo a\r\necho b\r\n", "a\nb"},
        {"echo $TERM", "dumb"},
        // The file is private while it runs: 0600 in a 0700 folder of its own.
        {"stat -c %a \"$0\" \"${0:h}\"", "600\n700"},
        // Its folder is locked while it runs: another instance's launch sweep leaves it.
        {"/usr/bin/flock -n \"${0:h}\" true && echo free || echo held", "held"},
        {"  \n", "It finished with exit code 0 and said nothing."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AssistantWindow::runLocally(c.script), c.output) << c.script;
        EXPECT_TRUE(tmp.empty()) << c.script;
    }
}

TEST(AssistantFixesTest, TimeOutStopsTheScriptAndRemovesItsFile) {
    TmpDirScope tmp;
    EXPECT_EQ(AssistantWindow::runLocally("sleep 30", 0.3), "\n(Stopped after two minutes.)");
    // What it printed before the time-out is kept: the time-out leaves the shell seconds to print
    // first, as a busy machine may need (at 0.3 s it had printed nothing in 11 of 120 runs).
    EXPECT_EQ(AssistantWindow::runLocally("echo started; sleep 30", 3), "started\n(Stopped after two minutes.)");
    EXPECT_TRUE(tmp.empty());
}

TEST(AssistantFixesTest, AnUnwritableTemporaryFolderIsReported) {
    TmpDirScope tmp;
    ::setenv("TMPDIR", (tmp.path() + "/missing/deeper").c_str(), 1);
    EXPECT_EQ(AssistantWindow::runLocally("echo hi"), "The fix could not be written to disk.");
}

class AssistantFixFlowTest : public ConversationsTest {
protected:
    TmpDirScope tmp;
    std::shared_ptr<AssistantWindow> w;
    std::shared_ptr<platform::UiWindow> win;

    void SetUp() override {
        ConversationsTest::SetUp();
        Config::setOption(AssistantWindow::voiceSetting, false);
    }
    void open() {
        w = AssistantWindow::create("KEY-1", "QV AI", "Jane Smith", {});
        w->present();
        win = w->window();
    }
    std::shared_ptr<TextView> said() { return UiDriver::find<TextView>(*win, "said"); }
};

// A question gets two rounds, then a Markdown answer with a fix chip; confirming it runs
// zsh, and its output is the next request's last turn.
TEST_F(AssistantFixFlowTest, ConfirmedFixRunsAndItsOutputIsTheNextQuestion) {
    int n = 0;
    server.handle("POST", assist, [&](const RecordedRequest&) {
        ++n;
        if (n == 1) return FakeReply::json({{"ok", true}, {"done", false}, {"state", {{"t", 1}}}});
        if (n == 2)
            return FakeReply::json({{"ok", true},
                                    {"reply", "Your disk is *nearly* full.\n\n- Empty the bin"},
                                    {"actions",
                                     {{{"label", "Show free space"},
                                       {"what", "Lists the volumes."},
                                       {"script", "print -r -- \"free: 12 GB\"\nprint -r -- warn >&2"}}}}});
        return FakeReply::json({{"ok", true}, {"reply", "Thanks, that helps."}});
    });
    open();
    UiDriver::type(*UiDriver::find<TextView>(*win, "write"), "Why is my Mac full?");
    UiDriver::pressKey(*win, "\r");
    ASSERT_TRUE(waitFor([&] { return !w->busy(); }));
    EXPECT_EQ(n, 2);
    EXPECT_THAT(said()->plainText(), ::testing::EndsWith("QV AI\nYour disk is nearly full.\n\n•  Empty the bin\n"));

    auto chip = UiDriver::find<Button>(*win, "Show free space");
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->title, "▶ Show free space");

    // Cancel changes nothing.
    std::string before = said()->plainText();
    ui->answerNextAlert(platform::alertSecondButton);
    ASSERT_TRUE(UiDriver::clickView(*chip));
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "Show free space · Quorvell");
    EXPECT_EQ(ui->alerts()[0].informative, "Lists the volumes.\n\nRun “Show free space” now?");
    EXPECT_THAT(ui->alerts()[0].buttons, ElementsAre("Run it", "Cancel"));
    EXPECT_EQ(said()->plainText(), before);
    EXPECT_FALSE(w->busy());
    EXPECT_EQ(UiDriver::find(*win, "actions")->subviews().size(), 1u);

    ui->answerNextAlert(platform::alertFirstButton);
    ASSERT_TRUE(UiDriver::clickView(*chip));
    EXPECT_TRUE(w->busy());
    EXPECT_EQ(UiDriver::text(*win, "status"), "Running “Show free space”…");
    UiDriver::clickView(*chip);
    EXPECT_EQ(ui->alerts().size(), 2u) << "a second press while running is ignored";

    ASSERT_TRUE(waitFor([&] { return n == 3 && !w->busy(); }));
    EXPECT_THAT(said()->plainText(), ::testing::HasSubstr("This Mac\nRan “Show free space”:\nfree: 12 GB\n\nwarn"));
    auto last = server.requestsTo(assist).back().json()["messages"].back();
    EXPECT_EQ(last, (nlohmann::json{{"role", "user"}, {"text", "I pressed “Show free space”. The result was:\nfree: 12 GB\n\nwarn"}}));
    EXPECT_TRUE(tmp.empty());
}

} // namespace
} // namespace convtest
