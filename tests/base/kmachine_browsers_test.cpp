// kmachine's browser commands on a fresh machine: the host's browser made
// the machine's default, listed, and an address opened through it as the
// desktop user (a stand-in xdg-open records what it was given).

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using proctest::EnvScope;
using proctest::RecordDir;

struct Result {
    int code;
    std::string out, err;
};

Result kmachine(const fs::path& root, std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = kmachine::run(args, root, out, err);
    return {code, out.str(), err.str()};
}

TEST(KmachineBrowsersTest, RegisterHostThenListAndOpen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "opening as the desktop user changes accounts only when run as root";
    }
    RecordDir rec;
    const fs::path bin = rec.path() / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec);
    {
        std::ofstream f(bin / "xdg-open");
        f << "#!/bin/sh\n" << proctest::recordCommand(rec / "opened", "printf '%s\\n' \"$@\"");
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                          fs::perms::group_read | fs::perms::group_exec);
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    EnvScope searchPath("PATH", path.c_str());
    EnvScope sudo("SUDO_UID", "65534");
    const fs::path root = rec.path() / "machine";

    Result r = kmachine(root, {"browsers"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("default: (none)"), std::string::npos) << r.out;

    r = kmachine(root, {"open", "https://www.kova.com/"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find("could not open"), std::string::npos) << r.err;

    r = kmachine(root, {"browsers", "register-host"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find((bin / "xdg-open").string()), std::string::npos) << r.out;

    r = kmachine(root, {"browsers"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("default: C:\\Program Files\\Host Browser\\hostbrowser.exe"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("HostBrowser    Host browser (xdg-open)"), std::string::npos) << r.out;

    const std::string url = "https://www.kova.com/verify9/?src=install&x=a b\"c";
    r = kmachine(root, {"open", url});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(proctest::waitForFile(rec.path() / "opened"));
    EXPECT_EQ(proctest::slurp(rec.path() / "opened"), url + "\n");

    r = kmachine(root, {"open", "file:///etc/passwd"});
    EXPECT_EQ(r.code, 2);
    r = kmachine(root, {"open"});
    EXPECT_EQ(r.code, 2);
}

}  // namespace
