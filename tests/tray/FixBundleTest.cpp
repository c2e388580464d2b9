// The support bundle, in a real temporary home; ditto is answered by the scripted runner, which
// reads the working folder it is given and writes the zip.
#include "tray/FixTestEnv.h"

#include "main/Brand.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

#include <ctime>
#include <filesystem>
#include <sys/stat.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

struct FakeHealth : HealthSnapshotFeature {
    std::vector<Row> collect() override {
        return {{"Processor load", "12%", "Normal", false}, {"Memory", "6.1 of 8 GB", "", true}};
    }
};
struct FakeCrashes : CrashReportsFeature {
    std::vector<Entry> entries;
    int asked = 0;
    std::vector<Entry> recent(int limit) override {
        asked = limit;
        return entries;
    }
};

std::string read(const std::string& p) {
    std::string s;
    platform::readFile(p, s);
    return s;
}

const std::string kConfirm = "Create a support bundle? This gathers this Mac's system, network and health details (no "
                             "passwords or personal files) into a zip on your Desktop and opens a new ticket so you can "
                             "attach it.";
const std::string kProfiler =
    "/usr/sbin/system_profiler SPHardwareDataType SPSoftwareDataType SPStorageDataType 2>/dev/null";

class FixBundleTest : public FixTest {
protected:
    TempDir tmp;
    std::unique_ptr<ScopedTmpDir> scopedTmp;
    std::optional<std::string> previousTz;
    std::shared_ptr<FakeCrashes> crashes = std::make_shared<FakeCrashes>();
    // What ditto saw: its working folder, and the files in it with their contents and modes.
    std::string dittoFolder, dittoOut;
    std::map<std::string, std::string> files;
    mode_t folderMode = 0;
    bool dittoFails = false;

    void SetUp() override {
        FixTest::SetUp();
        scopedTmp = std::make_unique<ScopedTmpDir>(tmp.path());
        if (const char* tz = std::getenv("TZ")) previousTz = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        platform::makeDirs(sb.home() + "/Desktop");
        extras = [this](TrayFeatures& f) {
            f.healthSnapshot = std::make_shared<FakeHealth>();
            f.crashReports = crashes;
        };
        struct tm tm {};
        tm.tm_year = 125;
        tm.tm_mon = 2;
        tm.tm_mday = 3;
        tm.tm_hour = 9;
        tm.tm_min = 5;
        vt.clock().setNow(double(timegm(&tm)) + 30);
        sb.system().host = "front-desk";  // the bundle is named after the computer name people see
        sb.system().computer = "Front Desk Mac";
        runner->onSh(kProfiler, qvtest::ok("Hardware:\n  Model: Mac\n\n"));
        runner->onSh("/sbin/ifconfig 2>/dev/null", qvtest::ok("en0: flags\n"));
        runner->onSh("/usr/sbin/scutil --dns 2>/dev/null", qvtest::failed(1));
        runner->onSh("/usr/sbin/netstat -rn 2>/dev/null | /usr/bin/head -n 40", qvtest::ok("default 192.168.1.1\n"));
        runner->onTool("/usr/bin/ditto", [this](const platform::Command& c) {
            dittoFolder = c.args.at(4);
            dittoOut = c.args.at(5);
            struct stat st {};
            ::stat(dittoFolder.substr(0, dittoFolder.rfind('/')).c_str(), &st);
            folderMode = st.st_mode & 0777;
            for (const char* f : {"system.txt", "network.txt", "health.txt", "crashes.txt"})
                files[f] = read(dittoFolder + "/" + f);
            if (dittoFails) {
                platform::writeFileAtomic(c.args.at(5), "PK\x03\x04 cut short");
                return qvtest::failed(1, "ditto: No space left on device");
            }
            platform::writeFileAtomic(c.args.at(5), "PK\x03\x04");
            return qvtest::ok();
        });
        runner->onTool("/usr/bin/open", qvtest::ok());
    }
    void TearDown() override {
        if (previousTz) ::setenv("TZ", previousTz->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        FixTest::TearDown();
    }
    void make() {
        ui->answerNextAlert(platform::alertFirstButton);
        runFix("createSupportBundle");
    }
    // Nothing of the working folder is left in the temporary folder.
    void expectNoWorkingFolder() {
        EXPECT_FALSE(dittoFolder.empty());
        EXPECT_FALSE(exists(dittoFolder));
        EXPECT_FALSE(exists(dittoFolder.substr(0, dittoFolder.rfind('/'))));
    }
};

TEST_F(FixBundleTest, FrontDeskMacAtFivePastNine) {
    start();
    make();
    const std::string name = "QV-Diagnostics-Front-Desk-Mac-20250303-0905";
    const std::string zip = sb.home() + "/Desktop/" + name + ".zip";
    EXPECT_EQ(ui->alerts().back().informative, kConfirm);
    EXPECT_TRUE(exists(zip));
    auto ditto = runner->callsTo("/usr/bin/ditto");
    ASSERT_EQ(ditto.size(), 1u);
    EXPECT_THAT(ditto[0].args, ElementsAre("-c", "-k", "--sequesterRsrc", "--keepParent", dittoFolder, dittoOut));
    // ditto writes beside the zip, which takes the finished file in one step.
    EXPECT_EQ(dittoOut.substr(0, dittoOut.rfind('/')), sb.home() + "/Desktop");
    EXPECT_NE(dittoOut, zip);
    EXPECT_FALSE(exists(dittoOut));
    EXPECT_EQ(ditto[0].timeout, 60);
    EXPECT_EQ(dittoFolder.substr(dittoFolder.rfind('/') + 1), name);
    EXPECT_EQ(dittoFolder.rfind(tmp.path() + "/qvbundle", 0), 0u);
    EXPECT_EQ(folderMode, 0700u);
    expectNoWorkingFolder();

    EXPECT_EQ(files["system.txt"], "Hardware:\n  Model: Mac");
    EXPECT_EQ(files["network.txt"],
              "== Interfaces ==\nen0: flags\n\n== DNS ==\n\n\n== Routes ==\ndefault 192.168.1.1");
    EXPECT_EQ(files["health.txt"], "Processor load: 12% — Normal\nMemory: 6.1 of 8 GB — ");
    EXPECT_EQ(files["crashes.txt"], "No crashes in the last 30 days.");
    EXPECT_EQ(crashes->asked, 40);

    auto open = runner->callsTo("/usr/bin/open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_THAT(open[0].args, ElementsAre("-R", zip));
    EXPECT_EQ(open[0].timeout, 10);
    EXPECT_THAT(ui->openedUrls(), ElementsAre(server.baseUrl() + "/admin/qvpsa/new"));
    EXPECT_THAT(fixBodies(), ElementsAre("Support bundle saved to your Desktop (" + name +
                                         ".zip). A new ticket has opened — drag the zip into it."));
    EXPECT_THAT(reports(), ElementsAre(nlohmann::json{{"fix", "support_bundle"},
                                                      {"label", "Create a support bundle"},
                                                      {"result", "Saved " + name + ".zip to the Desktop."}}));
}

TEST_F(FixBundleTest, AComputerNameWithASlashStaysInOneFolderAndAnOlderZipIsReplaced) {
    sb.system().computer = "Lab/Mac 2";
    const std::string zip = sb.home() + "/Desktop/QV-Diagnostics-Lab-Mac-2-20250303-0905.zip";
    platform::writeFileAtomic(zip, "old");
    start();
    make();
    EXPECT_EQ(read(zip), "PK\x03\x04");
    EXPECT_EQ(dittoFolder.substr(dittoFolder.rfind('/') + 1), "QV-Diagnostics-Lab-Mac-2-20250303-0905");
    EXPECT_EQ(fixes::bundleName("", 1741000000), "QV-Diagnostics-Mac-20250303-1106");
}

TEST_F(FixBundleTest, WithTicketsOffNoPageOpensAndTheTextSaysNoneDid) {
    Brand::update(std::nullopt, JsonDict{{"tickets", false}});
    start();
    make();
    EXPECT_THAT(ui->openedUrls(), IsEmpty());
    EXPECT_EQ(runner->callsTo("/usr/bin/open").size(), 1u);  // still revealed
    EXPECT_THAT(fixBodies(),
                ElementsAre("Support bundle saved to your Desktop (QV-Diagnostics-Front-Desk-Mac-20250303-0905.zip)."));
}

TEST_F(FixBundleTest, ADittoFailureOpensNothingKeepsTheOlderZipAndSaysSo) {
    const std::string zip = sb.home() + "/Desktop/QV-Diagnostics-Front-Desk-Mac-20250303-0905.zip";
    platform::writeFileAtomic(zip, "older bundle");
    dittoFails = true;
    start();
    make();
    EXPECT_EQ(read(zip), "older bundle");
    std::vector<std::string> desktop;
    for (const auto& e : std::filesystem::directory_iterator(sb.home() + "/Desktop"))
        desktop.push_back(e.path().filename().string());
    EXPECT_THAT(desktop, ElementsAre("QV-Diagnostics-Front-Desk-Mac-20250303-0905.zip"));  // nothing half-made left
    EXPECT_THAT(runner->callsTo("/usr/bin/open"), IsEmpty());
    EXPECT_THAT(ui->openedUrls(), IsEmpty());
    EXPECT_THAT(fixBodies(), ElementsAre("Couldn't create the support bundle. Please log a ticket and we'll collect what "
                                         "we need."));
    EXPECT_EQ(reports().at(0)["result"], "Failed to create the bundle.");
    expectNoWorkingFolder();
}

TEST_F(FixBundleTest, CrashLinesAndTheStatusReplysTicketLink) {
    crashes->entries = {{"Safari", 1740992400, "crash"}, {"kernel", 1740906000, "panic"}};
    start();
    app->links = JsonDict{{"new", "https://psa.example/tickets/new?from=tray"}};
    make();
    EXPECT_EQ(files["crashes.txt"], "2025-03-03 09:00  crash  Safari\n2025-03-02 09:00  panic  kernel");
    EXPECT_THAT(ui->openedUrls(), ElementsAre("https://psa.example/tickets/new?from=tray"));
}

TEST_F(FixBundleTest, CancelMakesNothing) {
    start();
    ui->answerNextAlert(platform::alertSecondButton);
    runFix("createSupportBundle");
    EXPECT_THAT(runner->calls(), IsEmpty());
    EXPECT_THAT(fixBodies(), IsEmpty());
    EXPECT_THAT(reports(), IsEmpty());
}

} // namespace
} // namespace traytest
