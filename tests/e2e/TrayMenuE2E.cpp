// The built staff and customer executables against the provider simulator, each in a scratch
// home: a scripted run signs in, and the menu the headless interface prints after the first
// status reply matches tests/fixtures/menus/e2e.txt. The staff edition notifies the call-back
// reminder the simulator sends.
#include "platform/Paths.h"
#include "e2e/ChildEnvironment.h"
#include "e2e/ReadAll.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using qvtest::readAll;

std::vector<std::string> goldenBlock(const std::string& name) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/fixtures/menus/e2e.txt");
    std::vector<std::string> lines;
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            inBlock = line.substr(3) == name;
        } else if (inBlock && !line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

class TrayMenuE2E : public ::testing::Test {
protected:
    TempDir dir{"qv-tray-menu-e2e"};
    std::vector<pid_t> pids;
    std::string simUrl;

    void TearDown() override {
        for (pid_t pid : pids) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t spawn(const std::string& exe, std::vector<std::string> args, const std::map<std::string, std::string>& extra,
                const std::string& out) {
        qvtest::ChildEnvironment env;
        for (const auto& [k, v] : extra) env[k] = v;
        std::string path = exe;
        std::vector<char*> argv{path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, path.c_str(), &fa, qvtest::SpawnAttributes().get(), argv.data(), env.envp());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << path;
        if (rc == 0) pids.push_back(pid);
        return pid;
    }

    bool waitFor(const std::function<bool()>& done, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    void startSimulator() {
        std::string urlFile = dir.file("sim.url");
        spawn(QV_BINARY_DIR "/qv-provider-sim", {"--port", "0", "--url-file", urlFile}, {}, dir.file("sim.out"));
        ASSERT_TRUE(waitFor([&] { return !readAll(urlFile).empty(); }, 20)) << readAll(dir.file("sim.out"));
        simUrl = readAll(urlFile);
        simUrl.erase(simUrl.find_last_not_of("\n") + 1);
    }

    // Starts an edition signed out in a scratch home; its headless interface picks `click`.
    std::string startAgent(const std::string& edition, const std::string& click) {
        std::string home = dir.file(edition + "-home"), root = dir.file(edition + "-root");
        EXPECT_TRUE(platform::makeDirs(home + "/Library/Preferences", 0700));
        EXPECT_TRUE(platform::makeDirs(root, 0755));
        EXPECT_TRUE(platform::writeFileAtomic(home + "/Library/Preferences/com.quorvell.agent.json",
                                              nlohmann::json{{"qv_server", simUrl}}.dump(), 0600));
        std::string out = dir.file(edition + ".out");
        // No display, wherever the test runs: screen capture and input then read as not allowed,
        // so the remote-support permissions row is always there.
        spawn(std::string(QV_BINARY_DIR) + "/qvagent-" + edition, {},
              {{"HOME", home}, {"QV_ROOT", root}, {"TMPDIR", dir.path()}, {"QV_HEADLESS_CLICK", click}, {"DISPLAY", ""}},
              out);
        return out;
    }

    // The menus the headless interface printed, in order, as golden lines with the simulator's
    // address written <server>: the first one whole, each later one rebuilt from the lines that
    // changed ("at line N:" of the menu before, then "- " removed and "+ " added lines).
    std::vector<std::vector<std::string>> printedMenus(const std::string& out) {
        std::vector<std::vector<std::string>> menus;
        std::istringstream in(readAll(out));
        enum { None, Whole, Change } block = None;
        std::vector<std::string> before;  // the menu the change applies to
        size_t copied = 0;                // lines of `before` already in the new menu
        auto finishChange = [&] {
            if (block != Change) return;
            for (; copied < before.size(); ++copied) menus.back().push_back(before[copied]);
        };
        auto golden = [&](std::string item) {
            replaceAll(item, simUrl, "<server>");
            return item;
        };
        for (std::string line; std::getline(in, line);) {
            if (line == "ui: status item menu:" || line == "ui: status item menu changed:") {
                finishChange();
                before = menus.empty() ? std::vector<std::string>{} : menus.back();
                copied = 0;
                menus.emplace_back();
                block = line == "ui: status item menu:" ? Whole : Change;
                continue;
            }
            const std::string prefix = "ui:   ";
            if (block == None || line.rfind(prefix, 0) != 0) {
                finishChange();
                block = None;
                continue;
            }
            std::string item = line.substr(prefix.size());
            if (block == Whole) {
                menus.back().push_back(golden(item));
            } else if (item.rfind("at line ", 0) == 0) {
                const size_t at = std::stoul(item.substr(8)) - 1;
                for (; copied < at && copied < before.size(); ++copied) menus.back().push_back(before[copied]);
            } else if (item.rfind("- ", 0) == 0) {
                EXPECT_LT(copied, before.size());
                if (copied < before.size()) {
                    EXPECT_EQ(before[copied], golden(item.substr(2)));
                }
                ++copied;
            } else if (item.rfind("+ ", 0) == 0) {
                menus.back().push_back(golden(item.substr(2)));
            }
        }
        finishChange();
        return menus;
    }

    // The first menu that shows the first status reply (its assistant; the staff edition's
    // tickets sit behind the Security Centre's overflow button).
    std::optional<std::vector<std::string>> firstStatusMenu(const std::string& out) {
        for (auto& menu : printedMenus(out)) {
            std::string text = joined(menu);
            if (text.find("Signed in as Sam Simulator") == std::string::npos || text.find("|✨ Ask QV AI ") == std::string::npos)
                continue;
            // The low-disk rows follow this machine's own disk, not the simulator.
            std::erase_if(menu, [](const std::string& l) {
                return l.rfind("0|⚠️ Low disk space", 0) == 0 || l.rfind("0|    Clear temporary files…", 0) == 0;
            });
            return menu;
        }
        return std::nullopt;
    }
};

TEST_F(TrayMenuE2E, StaffMenuAfterTheFirstStatusReplyAndAReminder) {
    startSimulator();
    std::string out = startAgent("staff", "Sign In…");
    ASSERT_TRUE(waitFor([&] { return firstStatusMenu(out).has_value(); }, 60)) << readAll(out);
    EXPECT_EQ(joined(*firstStatusMenu(out)), joined(goldenBlock("staff-first-status")));
    ASSERT_TRUE(waitFor([&] { return readAll(out).find("ui: notification: Call this person — Dana Client · +44 20 7946 0018\nui: Ticket T-101 · at ") != std::string::npos; }, 20))
        << readAll(out);
}

TEST_F(TrayMenuE2E, CustomerMenuAfterTheFirstStatusReply) {
    startSimulator();
    std::string out = startAgent("customer", "Sign in…");
    ASSERT_TRUE(waitFor([&] { return firstStatusMenu(out).has_value(); }, 60)) << readAll(out);
    EXPECT_EQ(joined(*firstStatusMenu(out)), joined(goldenBlock("customer-first-status")));
    // The customer edition has no call-back reminders.
    EXPECT_EQ(readAll(out).find("Call this person"), std::string::npos);
}

} // namespace
