#pragma once
// Golden menus: tests/fixtures/menus/<file>.txt holds "## name" blocks, one line per item in the
// form of platform::describeMenu. The fixture below builds the common state those files name:
// server https://psa.example.test, key "K-1", user "Sam Rivers", the built-in brand, the
// Security Centre and the conversations built, no fix rows or tool windows, no laptop, a fixed
// locale and zone.
#include "tray/MacUpdater.h"
#include "tray/TrayTestEnv.h"

#include <unicode/locid.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace traytest {

using GoldenBlocks = std::map<std::string, std::vector<std::string>>;

inline GoldenBlocks readGolden(const std::string& file) {
    GoldenBlocks blocks;
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/fixtures/menus/" + file);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            current = line.substr(3);
            blocks[current];
        } else if (!current.empty() && !line.empty() && line[0] != '#') {
            blocks[current].push_back(line);
        }
    }
    return blocks;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class MenuGoldenTest : public TrayTest {
public:
    std::vector<std::string> mainMenu() {
        app->rebuildMenu();
        return platform::describeMenu(app->currentMenu);
    }
    std::vector<std::string> overflow() { return platform::describeMenu(app->overflowMenu()); }
    std::vector<std::string> fixItems() {
        platform::Menu m;
        app->addFixItems(m);
        return platform::describeMenu(m);
    }
    // Every fix row: the fix actions and the tool windows built.
    void fixRows() { fixes->built = selfHelp->built = true; }
    // A real update attempt against the loopback server, as from a bundle; the updater stays busy
    // until the main queue takes its answer (the fixture's TearDown settles).
    void updaterRunning() {
        MacUpdater::environment().runningBundle = [] { return std::string("/Applications/Quorvell.app"); };
        server.reply("GET", "/update.zip", qvtest::FakeReply::raw("", "text/plain", 404));
        MacUpdater::update("1.38.0", server.baseUrl() + "/update.zip", "", [](const std::optional<std::string>&) {});
        ASSERT_TRUE(MacUpdater::busy());
    }

protected:
    std::string previousTz;
    bool hadTz = false;
    icu::Locale previousLocale;

    void SetUp() override {
        TrayTest::SetUp();
        Config::setServer("https://psa.example.test");
        if (const char* tz = std::getenv("TZ")) {
            hadTz = true;
            previousTz = tz;
        }
        ::setenv("TZ", "IST-5:30", 1);
        ::tzset();
        previousLocale = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en", "GB"), status);
        securityCentre->built = true;
        conversations->assistant = conversations->chat = true;
        app = std::make_shared<AppController>(features());
        app->setKey(std::string("K-1"));
        app->userName = "Sam Rivers";
    }
    void TearDown() override {
        TrayTest::TearDown();
        MacUpdater::resetEnvironment();
        if (hadTz)
            ::setenv("TZ", previousTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previousLocale, status);
    }

};

// One golden case: the file and block it is checked against, what is built, and the state.
template <class Fixture>
struct GoldenCase {
    enum What { Main, Overflow, FixItems };
    std::string file, name;
    What what = Main;
    std::function<void(Fixture&)> arrange;
};

template <class Fixture>
void PrintTo(const GoldenCase<Fixture>& c, std::ostream* os) {
    *os << c.file << ": " << c.name;
}

template <class Fixture>
std::string goldenCaseName(const ::testing::TestParamInfo<GoldenCase<Fixture>>& info) {
    std::string n = info.param.file.substr(0, info.param.file.find('.')) + "_" + info.param.name;
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

// Every block of every file the cases name has a case.
template <class Fixture>
void expectEveryBlockTested(const std::vector<GoldenCase<Fixture>>& cases) {
    std::map<std::string, std::set<std::string>> named;
    for (const auto& c : cases) named[c.file].insert(c.name);
    for (const auto& [file, names] : named)
        for (const auto& [block, lines] : readGolden(file)) EXPECT_TRUE(names.count(block)) << file << ": untested block " << block;
}

template <class Fixture>
void checkGolden(Fixture& t, const GoldenCase<Fixture>& c) {
    GoldenBlocks golden = readGolden(c.file);
    auto it = golden.find(c.name);
    ASSERT_NE(it, golden.end()) << c.file << ": no block " << c.name;
    if (c.arrange) c.arrange(t);
    std::vector<std::string> lines = c.what == GoldenCase<Fixture>::Main       ? t.mainMenu()
                                     : c.what == GoldenCase<Fixture>::Overflow ? t.overflow()
                                                                               : t.fixItems();
    EXPECT_EQ(joined(lines), joined(it->second)) << c.file << ": " << c.name;
}

} // namespace traytest
