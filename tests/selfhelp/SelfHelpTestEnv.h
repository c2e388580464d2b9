#pragma once
// The self-help tools under test: a sandboxed platform (temp root and home), virtual time, the UI
// driver and the strict scripted runner. The process runs as root here (euid 0), so an
// administrator script reaches the runner as the script of root's own /bin/sh (onAdmin), and
// tests match it word for word.
#include "inventory/MacFacts.h"
#include "support/FixedVolumeSystem.h"
#include "selfhelp/ToolWindow.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shtest {

using qvtest::failed;
using qvtest::fixture;
using qvtest::ok;
using qvtest::timedOut;

// What a declined administrator prompt leaves in the error output.
inline const char* const kDeclined = "execution error: User canceled. (-128)";

// Fixed volume figures for the start-up disk row.
using FakeVolumes = qvtest::FixedVolumeSystem;

// Installs FakeVolumes (no start-up volume unless set) for its lifetime, so this machine's own
// disk never shows in a test.
class ScopedVolumes {
public:
    ScopedVolumes() : previous_(MacFacts::setSystem(fake)) {}
    ~ScopedVolumes() { MacFacts::setSystem(previous_); }
    std::shared_ptr<FakeVolumes> fake = std::make_shared<FakeVolumes>();

private:
    std::shared_ptr<MacFacts::System> previous_;
};

class SelfHelpTest : public ::testing::Test {
protected:
    PlatformSandbox sb;
    VirtualTime vt;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    qvtest::ScopedRunner runner;
    ScopedVolumes volumes;
    std::vector<std::vector<std::string>> reports;

    void SetUp() override {
        sb.system().euidValue = 0;
        selfhelp::ToolWindow::setReportHook(
            [this](const std::string& fix, const std::string& label, const std::string& result) {
                reports.push_back({fix, label, result});
            });
    }
    void TearDown() override { selfhelp::ToolWindow::setReportHook(nullptr); }

    // Runs the queued work and its main-queue completions.
    void drain() { vt.runUntilIdle(); }

    // Answers the administrator script `script` (MacAdmin::run, as root).
    qvtest::ScriptedRunner::Rule& onAdmin(const std::string& script, qvtest::Result answer) {
        return qvtest::onRoot(runner.runner(), script, std::move(answer));
    }

    // The texts of every view below `v` that shows text, depth first.
    static std::vector<std::string> texts(platform::View& v) {
        std::vector<std::string> out;
        v.walk([&](platform::View& x) {
            if (x.kind() == platform::View::Kind::Label || x.kind() == platform::View::Kind::Button)
                out.push_back(x.displayText());
        });
        return out;
    }
    // Per arranged view of a stack (a card, a heading), its texts.
    static std::vector<std::vector<std::string>> rows(platform::View& stack) {
        std::vector<std::vector<std::string>> out;
        for (const auto& v : stack.subviews()) out.push_back(texts(*v));
        return out;
    }
    static std::string status(selfhelp::ToolWindow& w) { return w.status(); }
    static std::shared_ptr<platform::Button> buttonOf(selfhelp::ToolWindow& w, const std::string& title) {
        return qvtest::UiDriver::find<platform::Button>(*w.window(), title);
    }
};

} // namespace shtest
