// A desktop-user start whose shortcut folder cannot be made fails with an
// error code, never 0. A program of its own: it spoils the folder every
// other desktop-user start of its machine needs.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "process_test_support.h"

namespace {

TEST(ExecutorShortcutTest, AFolderThatCannotBeMadeGivesAnErrorCode) {
    proctest::EnvScope sudo("SUDO_UID", "65534");
    proctest::RecordDir rec;
    proctest::writeScript("C:\\exectest\\never.exe", proctest::recordCommand(rec / "ran", "id -u"));
    // A file where the folder belongs.
    const auto corvid = machine::Machine::current().hostPath("C:\\ProgramData\\Corvid");
    std::filesystem::create_directories(corvid.parent_path());
    std::filesystem::remove_all(corvid);
    std::ofstream(corvid) << "in the way";
    proctest::LogCapture log("folder");
    const std::uint32_t code = Executor::ExecProcessAsDesktopUser("C:\\exectest\\never.exe", "");
    EXPECT_NE(code, 0u);
    EXPECT_NE(log.text().find("ERROR: ExecProcessAsDesktopUser: "), std::string::npos) << log.text();
    EXPECT_FALSE(std::filesystem::exists(rec.path() / "ran"));
    std::filesystem::remove(corvid);
    // With the folder back, the same start works.
    EXPECT_EQ(Executor::ExecProcessAsDesktopUser("C:\\exectest\\never.exe", ""), 0u);
    EXPECT_TRUE(proctest::waitForFile(rec.path() / "ran"));
}

}  // namespace
