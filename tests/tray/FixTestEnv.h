#pragma once
// The tray controller with the real fix engine: the scripted runner answers every tool, the
// fake server records the self-fix reports, the UI driver answers the confirmations.
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"
#include "tray/Fixes.h"
#include "tray/TrayTestEnv.h"

#include <cstdlib>
#include <sys/stat.h>

namespace traytest {

// A call as the tests compare it: "admin: <script>" for the administrator prompt, else the argv
// joined by blanks; with its time-out.
inline std::string describe(const qvtest::Call& c) {
    if (c.path == "/usr/bin/osascript" && c.environment && c.environment->count("QVADM_SCRIPT"))
        return "admin: " + c.environment->at("QVADM_SCRIPT") + " @" + std::to_string(int(c.timeout));
    return c.str() + " @" + std::to_string(int(c.timeout));
}

// Points TMPDIR somewhere else for its lifetime.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> previous_;
};

class FixTest : public TrayTest {
protected:
    qvtest::ScopedRunner runner;
    std::shared_ptr<fixes::Engine> engine = std::make_shared<fixes::Engine>();

    void SetUp() override {
        TrayTest::SetUp();
        statusReply({{"ok", true}});
        server.reply("POST", "/qvpsa/tray/selffix", qvtest::FakeReply::json({{"ok", true}}));
    }

    // Launches the controller with the engine, signed in unless told otherwise.
    void start(bool signedIn = true) {
        if (signedIn) Keychain::setKey("tk-fix");
        TrayFeatures base = features();
        base.fixes = engine;
        app = std::make_shared<AppController>(withExtras(std::move(base)));
        app->applicationDidFinishLaunching();
        settle();
    }
    // Tests that need twins of more features put them here before start().
    std::function<void(TrayFeatures&)> extras;
    TrayFeatures withExtras(TrayFeatures f) {
        if (extras) extras(f);
        return f;
    }

    // Runs the action and lets its waits pass.
    void runFix(const std::string& action, double wait = 3) {
        engine->run(action);
        settle();
        advance(wait);
    }

    std::vector<nlohmann::json> reports() {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requestsTo("/qvpsa/tray/selffix")) out.push_back(r.json());
        return out;
    }
    // Bodies of the "fix" notifications, in order.
    std::vector<std::string> fixBodies() {
        std::vector<std::string> out;
        for (const auto& n : ui->posted())
            if (n.userInfo.value("pid", "") == "fix") out.push_back(n.body);
        return out;
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& c : runner->calls()) out.push_back(describe(c));
        return out;
    }
};

// Whether anything (a symlink too) is at the path.
inline bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

} // namespace traytest
