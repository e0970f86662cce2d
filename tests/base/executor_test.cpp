// Process starts: the command line, start errors and exit codes as Windows
// codes, the wait's limit, descriptors, and the desktop-user start.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "base/file_utils.h"
#include "base/registry.h"
#include "process_test_support.h"

namespace {

using proctest::EnvScope;
using proctest::LogCapture;
using proctest::RecordDir;

struct ArgumentsCase {
    std::string path;
    std::string arguments;
    std::string applicationPath;
    std::string commandLine;
};

TEST(ExecutorTest, SetArgumentsBuildsTheCommandLine) {
    const std::vector<ArgumentsCase> cases = {
        // Blanks, tabs and the quotes around the path go.
        {" \t\"C:\\Program Files\\a.exe\"\t ", "", "C:\\Program Files\\a.exe", "\"C:\\Program Files\\a.exe\""},
        {"C:\\a.exe", " \t ", "C:\\a.exe", "\"C:\\a.exe\""},
        // The arguments repeat the bare path: the rest follows the quoted path.
        {"C:\\a.exe", "C:\\a.exe /s x", "C:\\a.exe", "\"C:\\a.exe\" /s x"},
        {"C:\\a.exe", "C:\\a.exe", "C:\\a.exe", "\"C:\\a.exe\""},
        // The arguments begin with the quoted path: used unchanged.
        {"C:\\a b.exe", "\"C:\\a b.exe\"  -new-window \"u\"", "C:\\a b.exe", "\"C:\\a b.exe\"  -new-window \"u\""},
        // Anything else follows after a blank, the path found later included.
        {"C:\\a.exe", "/s", "C:\\a.exe", "\"C:\\a.exe\" /s"},
        {"C:\\a.exe", "/p C:\\a.exe", "C:\\a.exe", "\"C:\\a.exe\" /p C:\\a.exe"},
        {"C:\\a.exe", "xC:\\a.exe", "C:\\a.exe", "\"C:\\a.exe\" xC:\\a.exe"},  // found at 1, no quote
    };
    for (const auto& c : cases) {
        Executor e(c.path);
        e.setArguments(c.arguments);
        EXPECT_EQ(e.applicationPath(), c.applicationPath) << c.path << " | " << c.arguments;
        EXPECT_EQ(e.commandLine(), c.commandLine) << c.path << " | " << c.arguments;
    }
}

TEST(ExecutorTest, AnEmptyOrBlankPathGives1627WithItsRecords) {
    for (const char* path : {"", " \t ", "\"\"", " \"\" "}) {
        EXPECT_THROW(Executor{path}, Executor::ExecutorError) << path;
        LogCapture log("empty");
        EXPECT_EQ(Executor::ExecProcess(path, "x"), 1627u) << path;
        EXPECT_EQ(Executor::ExecProcessWaitForFinish(path, "x"), 1627u) << path;
        const std::string text = log.text();
        EXPECT_NE(text.find("ERROR: Executor: applicationPath is empty"), std::string::npos) << text;
        EXPECT_NE(text.find("ERROR: ExecutorError in Executor::ExecProcess applicationPath is empty"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("ERROR: ExecutorError in Executor::ExecProcessWaitForFinish applicationPath is empty"),
                  std::string::npos)
            << text;
    }
    LogCapture log("empty-desktop");
    EXPECT_EQ(Executor::ExecProcessAsDesktopUser(" \t", "x"), 1627u);
    EXPECT_NE(log.text().find("ERROR: ExecProcessAsDesktopUser: appPath is empty"), std::string::npos);
}

TEST(ExecutorTest, StartErrorsAreWindowsCodes) {
    proctest::writeScript("C:\\exectest\\present.exe", "exit 0\n");
    const auto notExecutable = machine::Machine::current().hostPath("C:\\exectest\\plain.txt");
    std::ofstream(notExecutable) << "text";
    struct Case {
        std::string path;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"C:\\exectest\\missing.exe", 2},
        {"C:\\nofolder\\missing.exe", 2},
        {"C:\\exectest\\plain.txt", 5},
        {"C:\\exectest", 5},          // a folder
        {"relative\\x.exe", 3},       // no search path, no current folder
    };
    for (const auto& c : cases) {
        LogCapture log("start");
        EXPECT_EQ(Executor::ExecProcess(c.path, ""), c.code) << c.path;
        EXPECT_EQ(Executor::ExecProcessWaitForFinish(c.path, "/s"), c.code) << c.path;
        EXPECT_NE(log.text().find("ERROR: Executor.exec(): CreateProcess failed with system error " +
                                  std::to_string(c.code) + " ("),
                  std::string::npos)
            << log.text();
    }
}

TEST(ExecutorTest, ExitCodeComesBackWithItsRecords) {
    proctest::writeScript("C:\\exectest\\three.exe", "echo hello from the child\necho to stderr >&2\nexit 3\n");
    LogCapture log("exit3");
    EXPECT_EQ(Executor::ExecProcessWaitForFinish("C:\\exectest\\three.exe", ""), 3u);
    const std::string text = log.text();
    EXPECT_NE(text.find("INFO: Executor.exec(): \"C:\\exectest\\three.exe\""), std::string::npos) << text;
    EXPECT_NE(text.find("INFO: Executor.finishExecution(): WaitForSingleObject exited with code 0"),
              std::string::npos);
    EXPECT_NE(text.find("INFO: Executor.finishExecution(): ExitCode = 3"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: Executor.finishExecution(): Process execution  failed with system error"),
              std::string::npos)
        << text;
    // A hidden start's output goes to the log.
    EXPECT_NE(text.find("output: hello from the child"), std::string::npos) << text;
    EXPECT_NE(text.find("output: to stderr"), std::string::npos) << text;

    proctest::writeScript("C:\\exectest\\zero.exe", "exit 0\n");
    LogCapture zero("exit0");
    EXPECT_EQ(Executor::ExecProcessWaitForFinish("C:\\exectest\\zero.exe", ""), 0u);
    EXPECT_EQ(zero.text().find("Process execution"), std::string::npos);
}

TEST(ExecutorTest, ArgumentsAreSplitByTheWindowsRulesWithoutAShell) {
    RecordDir rec;
    proctest::writeScript("C:\\exectest\\args.exe",
                          proctest::recordCommand(rec / "args", "printf '%s\\n' \"$@\""));
    EXPECT_EQ(Executor::ExecProcessWaitForFinish("C:\\exectest\\args.exe",
                                                 "a \"b c\" d\\\"e $(id) 'f g' ;x"),
              0u);
    EXPECT_EQ(proctest::slurp(rec.path() / "args"), "a\nb c\nd\"e\n$(id)\n'f\ng'\n;x\n");
}

TEST(ExecutorTest, ATimeOutGives258AndTheChildIsGone) {
    proctest::writeScript("C:\\exectest\\slow.exe", "exec sleep 30\n");
    LogCapture log("timeout");
    Executor e("C:\\exectest\\slow.exe");
    e.setWait(true);
    e.setTimeout(100);
    ASSERT_TRUE(e.startExecution());
    const int pid = e.processId();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(e.finishExecution(), 258u);
    // Reaped: the id no longer names a process of ours.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    const std::string text = log.text();
    EXPECT_NE(text.find("WaitForSingleObject exited with code 258"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO: Executor.finishExecution(): The timeout is elapsed. Terminating Process."),
              std::string::npos);
}

TEST(ExecutorTest, NoDescriptorIsInheritedAndStdinIsEmpty) {
    // Open without close-on-exec: only the start itself can keep it out.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    proctest::writeScript("C:\\exectest\\fds.exe",
                          "[ -e /proc/$$/fd/$1 ] && exit 10\n"
                          "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 11\n"
                          "exit 0\n");
    EXPECT_EQ(Executor::ExecProcessWaitForFinish("C:\\exectest\\fds.exe", std::to_string(fd)), 0u);
    // The check itself sees a descriptor that is there.
    EXPECT_EQ(Executor::ExecProcessWaitForFinish("C:\\exectest\\fds.exe", "1"), 10u);
    ::close(fd);
}

TEST(ExecutorTest, AStartWithoutWaitReturnsAtOnce) {
    RecordDir rec;
    proctest::writeScript("C:\\exectest\\nowait.exe", proctest::recordCommand(rec / "ran", "echo \"$1\""));
    EXPECT_EQ(Executor::ExecProcess("C:\\exectest\\nowait.exe", "yes"), 0u);
    ASSERT_TRUE(proctest::waitForFile(rec.path() / "ran"));
    EXPECT_EQ(proctest::slurp(rec.path() / "ran"), "yes\n");
}

class DesktopUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the desktop-user start changes accounts only when run as root";
        }
    }
    // No source of a desktop user but the ones a test sets.
    EnvScope sudo_{"SUDO_UID", nullptr};
    EnvScope sudoGid_{"SUDO_GID", nullptr};
    EnvScope pkexec_{"PKEXEC_UID", nullptr};
    EnvScope display_{"DISPLAY", nullptr};
    EnvScope wayland_{"WAYLAND_DISPLAY", nullptr};
};

TEST_F(DesktopUserTest, RunsAsThatUserAndItsProgramsFailureStillGivesZero) {
    EnvScope sudo("SUDO_UID", "65534");
    RecordDir rec;
    proctest::writeScript("C:\\exectest\\whoami.exe",
                          proctest::recordCommand(rec / "id", "{ id -u; id -g; printf '%s\\n' \"$@\"; }") +
                              "exit 7\n");
    LogCapture log("desktop");
    EXPECT_EQ(Executor::ExecProcessAsDesktopUser("C:\\exectest\\whoami.exe", "one \"two three\""), 0u);
    ASSERT_TRUE(proctest::waitForFile(rec.path() / "id"));
    EXPECT_EQ(proctest::slurp(rec.path() / "id"), "65534\n65534\none\ntwo three\n");
    // The shortcut the launcher was given, and its private folder, are gone.
    const std::string text = log.text();
    const auto at = text.find("/tmpinstall-");
    ASSERT_NE(at, std::string::npos) << text;
    const auto start = text.rfind(' ', at) + 1;
    const std::string shortcut = text.substr(start, text.find_first_of("\r\n", at) - start);
    EXPECT_TRUE(shortcut.ends_with("/kovatmp.lnk")) << shortcut;
    EXPECT_FALSE(std::filesystem::exists(shortcut)) << shortcut;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(shortcut).parent_path())) << shortcut;
    EXPECT_NE(text.find("TRACE: Entering Executor::ExecProcessAsDesktopUser"), std::string::npos) << text;
    EXPECT_NE(text.find("TRACE: Exiting Executor::ExecProcessAsDesktopUser"), std::string::npos) << text;
}

TEST_F(DesktopUserTest, AMissingProgramStillGivesZero) {
    EnvScope sudo("SUDO_UID", "65534");
    EXPECT_EQ(Executor::ExecProcessAsDesktopUser("C:\\exectest\\not-there.exe", ""), 0u);
}

TEST_F(DesktopUserTest, WithNoDesktopUserTheStartIsRefused) {
    RecordDir rec;
    proctest::writeScript("C:\\exectest\\refused.exe", proctest::recordCommand(rec / "ran", "id -u"));
    EXPECT_FALSE(Executor::desktopUser().has_value());
    LogCapture log("refused");
    EXPECT_EQ(Executor::ExecProcessAsDesktopUser("C:\\exectest\\refused.exe", ""), 5u);
    EXPECT_NE(log.text().find("no desktop user can be found"), std::string::npos) << log.text();
    // Root never counts as the desktop user.
    EnvScope sudo("SUDO_UID", "0");
    EXPECT_FALSE(Executor::desktopUser().has_value());
    EXPECT_EQ(Executor::ExecProcessAsDesktopUser("C:\\exectest\\refused.exe", ""), 5u);
    // A start that did happen would have written by now: the launcher was
    // never run, so nothing can be pending.
    EXPECT_FALSE(std::filesystem::exists(rec.path() / "ran"));
}

TEST_F(DesktopUserTest, SourcesOfTheDesktopUser) {
    {
        EnvScope pkexec("PKEXEC_UID", "65534");
        ASSERT_TRUE(Executor::desktopUser().has_value());
        EXPECT_EQ(Executor::desktopUser()->uid, 65534u);
    }
    {
        EnvScope sudo("SUDO_UID", "abc");  // not a number: skipped
        EXPECT_FALSE(Executor::desktopUser().has_value());
    }
    const Registry key = Registry::create(Registry::localMachine(KEY_WOW64_64KEY), "SOFTWARE\\KovaMachine");
    key.setString("DesktopUser", "nobody");
    ASSERT_TRUE(Executor::desktopUser().has_value());
    EXPECT_EQ(Executor::desktopUser()->uid, 65534u);
    EXPECT_EQ(Executor::desktopUser()->gid, 65534u);
    key.setString("DesktopUser", "root");
    EXPECT_FALSE(Executor::desktopUser().has_value());
    key.deleteValue("DesktopUser");
}

}  // namespace
