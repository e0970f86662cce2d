#include "driver/machine_checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file_utils.h"
#include "base/flag_file.h"
#include "base/sysinfo.h"
#include "machine/disk_space.h"
#include "machine/machine.h"

extern char** environ;

namespace {

// Another installer process holding the flag.
class Holder {
public:
    Holder() {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char* argv[] = {const_cast<char*>(KOVA_FLAG_HOLDER), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, KOVA_FLAG_HOLDER, &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        char buf[16] = {};
        const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
        ::close(out[0]);
        said_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    ~Holder() {
        if (toChild_ >= 0) ::close(toChild_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    const std::string& said() const { return said_; }
    void kill9() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void finish() {
        ::close(toChild_);
        toChild_ = -1;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    std::string said_;
};

TEST(InstallFlag, AnotherLiveInstallerHoldsItUntilItEnds) {
    ASSERT_FALSE(isInstallInProgress());
    Holder holder;
    ASSERT_EQ(holder.said(), "held\n");
    EXPECT_TRUE(isInstallInProgress());
    EXPECT_FALSE(setInstallFlag()) << "two installers at once";
    EXPECT_TRUE(FileUtils::fileExists(installFlagPath())) << "a check must not remove a live flag";
    holder.finish();
    EXPECT_FALSE(FileUtils::fileExists(installFlagPath()));
    EXPECT_FALSE(isInstallInProgress());
}

TEST(InstallFlag, KilledHolderDoesNotBlockTheNextInstaller) {
    Holder holder;
    ASSERT_EQ(holder.said(), "held\n");
    holder.kill9();
    ASSERT_TRUE(FileUtils::fileExists(installFlagPath())) << "a killed holder leaves its file";
    EXPECT_FALSE(isInstallInProgress());
    EXPECT_FALSE(FileUtils::fileExists(installFlagPath())) << "the stale flag is cleared";
    ASSERT_TRUE(setInstallFlag());
    EXPECT_TRUE(FileUtils::fileExists(installFlagPath()));
    clearInstallFlag();
    EXPECT_FALSE(FileUtils::fileExists(installFlagPath()));
}

TEST(InstallFlag, SomethingElseInItsPlaceIsNeitherFollowedNorTaken) {
    const std::string path = installFlagPath();
    const auto host = machine::Machine::current().hostPathOfLink(path);
    const auto victim = std::filesystem::path(::testing::TempDir()) / "flag-victim";
    { std::ofstream(victim) << "keep"; }
    std::filesystem::create_symlink(victim, host);
    EXPECT_FALSE(isInstallInProgress());
    EXPECT_FALSE(std::filesystem::is_symlink(host)) << "a link is removed as DeleteFile would";
    EXPECT_TRUE(std::filesystem::exists(victim));

    std::filesystem::create_directory(host);
    EXPECT_TRUE(isInstallInProgress()) << "a folder cannot be deleted: access denied";
    EXPECT_FALSE(setInstallFlag());
    std::filesystem::remove(host);
    std::filesystem::remove(victim);
}

TEST(DiskSpace, FifteenMebibytesAreEnough) {
    const std::uint64_t mib = 1024 * 1024;
    struct Case {
        std::uint64_t limit;
        bool enough;
    } cases[] = {{0, false}, {15 * mib - 1, false}, {15 * mib, true}, {UINT64_MAX, true}};
    for (const auto& c : cases) {
        machine::setDiskFreeLimit(&c.limit);
        EXPECT_EQ(hasEnoughDiskSpace("C:\\"), c.enough) << c.limit;
    }
    machine::setDiskFreeLimit(nullptr);
    EXPECT_TRUE(hasEnoughDiskSpace("C:\\"));
    EXPECT_TRUE(hasEnoughDiskSpace("Q:\\")) << "an unreadable drive passes";
}

TEST(StaleLaunchers, NewerFamiliesAreDeletedOlderKept) {
    struct Case {
        const char* fixture;
        const char* name;
        bool deleted;
    } cases[] = {
        {"kova-9.0.0.0", "kova.exe", true},     {"kova-8.0.20.1", "kovaw.exe", true},
        {"kova-8.0.19.9", "kova.exe", false},   {"kova-12.0.0.0", "kovaws.exe", true},
        {"kova-11.0.20.0", "kovaws.exe", true}, {"kova-11.0.19.0", "kovaws.exe", false},
        {"kova-9.0.0.0", "kovaws.exe", false},
    };
    const std::string system = SysInfo::SHGetFolderPathAdapter(CSIDL_SYSTEM, false);
    for (const auto& c : cases) {
        const std::string path = FileUtils::join(system, c.name);
        std::filesystem::copy_file(std::string(KOVA_PE_FIXTURES) + "/" + c.fixture + ".exe",
                                   FileUtils::hostPath(path), std::filesystem::copy_options::overwrite_existing);
        // An unreadable sibling must not stop the others.
        const std::string broken = FileUtils::join(SysInfo::getSystemWow64Dir(), "kova.exe");
        { std::ofstream(FileUtils::hostPath(broken)) << "not an image"; }
        removeStaleLaunchers();
        EXPECT_EQ(FileUtils::fileExists(path), !c.deleted) << c.fixture << " as " << c.name;
        EXPECT_TRUE(FileUtils::fileExists(broken));
        if (FileUtils::fileExists(path)) FileUtils::deleteFile(path);
    }
}

}  // namespace
