// A test run by a user who is not root leaves nothing in its temporary folder, not even a folder
// a test made unreadable. Started as root, the test program runs as nobody, from a copy nobody
// can reach wherever the build folder is.
#include "e2e/ReadAll.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(TestRunE2E, ATestRunByAUserWhoIsNotRootLeavesNothingBehind) {
    TempDir dir("qv-testrun-e2e");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string program = dir.file("test_remote"), tmp = dir.file("tmp"), out = dir.file("out");
    fs::copy_file(std::string(QV_BINARY_DIR) + "/test_remote", program);
    fs::create_directory(tmp);
    std::string as;
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(::chown(tmp.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    }
    const std::string run = "cd / && TMPDIR='" + tmp + "' " + as + "'" + program +
                            "' --gtest_filter=FileOps.ListLeavesOutDotNamesAndGivesFilesSizeAndTime >'" + out +
                            "' 2>&1";
    const int status = std::system(run.c_str());
    const std::string said = qvtest::readAll(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
    std::string left;
    for (const auto& e : fs::recursive_directory_iterator(tmp, fs::directory_options::skip_permission_denied))
        left += e.path().string() + "\n";
    EXPECT_EQ(left, "");
}

} // namespace
