#include "driver/reinstall_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_utils.h"
#include "base/message_box.h"
#include "config/install_config_data.h"
#include "machine/installer_service.h"
#include "msi_fixtures.h"
#include "products/kova_environment.h"

namespace fs = std::filesystem;

namespace {

// One fixture product on the machine for the length of a test.
class Installed {
public:
    explicit Installed(const char* fixture) : path_("C:\\Windows\\Temp\\" + std::string(fixture)) {
        fs::copy_file(fs::path(msi_fixtures::kDir) / fixture, FileUtils::hostPath(path_),
                      fs::copy_options::overwrite_existing);
        EXPECT_EQ(machine::msi::installProduct(path_, ""), 0u) << fixture;
    }
    ~Installed() {
        std::unique_ptr<machine::msi::Package> p;
        if (machine::msi::openPackage(path_, p) != 0) return;
        std::vector<machine::msi::Row> rows;
        p->query("SELECT Value FROM Property WHERE Property = ?", {"ProductCode"}, rows);
        if (rows.size() == 1) machine::msi::configureProductEx(*rows[0][0], 65535, 2, "");
    }

private:
    std::string path_;
};

class ReinstallChecks : public ::testing::Test {
protected:
    void SetUp() override { setMessageBoxHost(&boxes_); }
    void TearDown() override { setMessageBoxHost(nullptr); }
    RecordingMessageBoxHost boxes_;
};

TEST_F(ReinstallChecks, TheSameReleaseStaticIsRefusedAndToldOnce) {
    Installed product("krt-static-1.8.0_60-x86.msi");
    InstallConfigData options;
    ASSERT_EQ(options.loadFromCommandLine(std::string_view("kinstall.exe")), 0);
    EXPECT_EQ(CheckForReinstallCase(options), -1);
    // The main sequence looks a second time; the user was told already.
    EXPECT_EQ(CheckForReinstallCase(options, false), -1);
    const auto shown = boxes_.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Unable to Reinstall");
    EXPECT_EQ(shown[0].flags, mb::IconError);
}

TEST_F(ReinstallChecks, ANewerBuildStopsTheRunAndSilentRunsShowNothing) {
    Installed product("krt-1.8.0_60-b28-x86.msi");
    InstallConfigData silent;
    ASSERT_EQ(silent.loadFromCommandLine(std::string_view("kinstall.exe /s")), 0);
    EXPECT_EQ(CheckForReinstallCase(silent), 0);
    EXPECT_TRUE(boxes_.shown().empty());
    InstallConfigData interactive;
    ASSERT_EQ(interactive.loadFromCommandLine(std::string_view("kinstall.exe")), 0);
    EXPECT_EQ(CheckForReinstallCase(interactive), 0);
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].caption, "A Newer Version of this Product Already Exists");
}

TEST_F(ReinstallChecks, NothingInstalledGoesOn) {
    InstallConfigData options;
    ASSERT_EQ(options.loadFromCommandLine(std::string_view("kinstall.exe")), 0);
    EXPECT_EQ(CheckForReinstallCase(options), 1);
    EXPECT_TRUE(boxes_.shown().empty());
}

TEST_F(ReinstallChecks, FamilyUpgradeOnlyFromAnOlderFamilyOfTheSameBitness) {
    const int everything = 0x31;
    EXPECT_FALSE(IsThisAFamilyUpgrade(KovaEnvironment::detect(everything)));
    {
        Installed older("krt-1.7.0_80-x86.msi");
        EXPECT_TRUE(IsThisAFamilyUpgrade(KovaEnvironment::detect(everything)));
    }
    {
        Installed otherBitness("krt-1.8.0_45-x64.msi");
        EXPECT_FALSE(IsThisAFamilyUpgrade(KovaEnvironment::detect(everything)));
    }
}

}  // namespace
