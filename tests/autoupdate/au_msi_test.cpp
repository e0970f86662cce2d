#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "au_test_support.h"
#include "autoupdate/au_msi.h"
#include "autoupdate/config.h"
#include "base/file_utils.h"
#include "base/guid.h"
#include "msi/action_data.h"
#include "msi/database.h"
#include "msi_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using au::InstalledState;
using au::Schedule;
using namespace au_test;

constexpr char kFolder[] = "C:\\Program Files (x86)\\Common Files\\Kova\\Kova Update";

// The package on the test machine, where the installer would have unpacked it.
std::string stage(const msi_fixtures::Package& p) {
    const std::string windows = std::string("C:\\au-tests\\") + p.file;
    const fs::path host = machine::Machine::current().hostPath(windows);
    fs::create_directories(host.parent_path());
    fs::copy_file(fs::path(msi_fixtures::kDir) / p.file, host,
                  fs::copy_options::overwrite_existing);
    return windows;
}

void installPackage(const msi_fixtures::Package& p) {
    msi::ActionData data = msi::ActionData::forInstall();
    data.packagePath = stage(p);
    msi::installProduct(data);
}

std::string installedVersion() {
    return msi::getProductInfoOrEmpty(au::kProductCode, "VersionString");
}

Registry versionKey() { return Registry::open(hklm32(), au::kVersionKey); }

// No component, no settings, no version value, no folder.
void clearMachine() {
    if (!installedVersion().empty()) {
        msi::ActionData data = msi::ActionData::forRemoval();
        data.productCode = Guid(au::kProductCode);
        msi::uninstallProduct(data);
    }
    clearSettings();
    if (Registry::keyExists(hklm32(), au::kVersionKey)) {
        Registry::open(hklm32(), "SOFTWARE\\KovaSoft", Registry::Write)
            .deleteSubkey("Auto Update", true);
    }
    fs::remove_all(machine::Machine::current().hostPath(kFolder));
}

void writeCurrentSettings(const Schedule& s, std::uint32_t download, std::uint32_t install) {
    const Registry k = Registry::open(hklm32(), kKucheck, Registry::Write);
    k.setString("Frequency", protectedText(s.frequency));
    k.setString("UpdateSchedule", protectedText(s.updateSchedule));
    k.setString("UpdateMin", protectedText(s.updateMin));
    k.setDword("NotifyDownload", download);
    k.setDword("NotifyInstall", install);
}

Schedule currentSchedule() {
    const Registry k = Registry::open(hklm32(), kKucheck);
    return {openText(k.getString("Frequency")), openText(k.getString("UpdateSchedule")),
            openText(k.getString("UpdateMin"))};
}

std::string frequencyText() { return Registry::open(hklm32(), kKucheck).getString("Frequency"); }

void expectNotify(std::uint32_t download, std::uint32_t install) {
    const Registry k = Registry::open(hklm32(), kKucheck);
    EXPECT_EQ(k.getDword("NotifyDownload"), download);
    EXPECT_EQ(k.getDword("NotifyInstall"), install);
}

const Schedule kUserSchedule{0x0810, 6, 25};

class AuInstallTest : public ::testing::Test {
protected:
    void SetUp() override { clearMachine(); }
    void TearDown() override { clearMachine(); }

    int installBundled(bool enabled = true) {
        return au::msi::install{stage(msi_fixtures::kAutoUpdate286027), enabled}();
    }
    void expectBundledInstalled() {
        const InstalledState s = InstalledState::detect();
        EXPECT_EQ(s.state, InstalledState::Installed);
        EXPECT_EQ(s.version.text(), au::kBundledVersion);
        EXPECT_EQ(installedVersion(), au::kBundledVersion);
        EXPECT_EQ(versionKey().getString(au::kVersionValue), au::kBundledVersion);
    }
};

TEST_F(AuInstallTest, NothingInstalledIsStateNone) {
    LogCapture log;
    const InstalledState s = InstalledState::detect();
    EXPECT_EQ(s.state, InstalledState::None);
    EXPECT_EQ(s.version.text(), "");
    EXPECT_EQ(s.version, FourPartVersion());
    EXPECT_EQ(s.pingText(), "XX");
    EXPECT_NE(log.text().find("No Old AU Version found"), std::string::npos) << log.text();
}

TEST_F(AuInstallTest, OverTheCurrentLayoutTheSettingsCarryOverUnchanged) {
    installPackage(msi_fixtures::kAutoUpdate28511);
    writeCurrentSettings(kUserSchedule, 0, 1);
    const std::string before = frequencyText();
    const InstalledState old = InstalledState::detect();
    EXPECT_EQ(old.state, InstalledState::Installed);
    EXPECT_EQ(old.version.text(), "2.8.51.1");
    EXPECT_EQ(old.pingText(), "2.8.51.1");

    LogCapture log;
    EXPECT_EQ(installBundled(), au::msi::kInstalled) << log.text();
    expectBundledInstalled();
    EXPECT_EQ(currentSchedule(), kUserSchedule);
    // Written afresh for the new component, not merely left behind.
    EXPECT_NE(frequencyText(), before);
    expectNotify(0, 1);
    EXPECT_EQ(versionKey().getString("Disabled"), "");
    EXPECT_NE(log.text().find("Auto Update is enabled"), std::string::npos);
    EXPECT_EQ(log.text().find("getSchedule failed"), std::string::npos) << log.text();
}

TEST_F(AuInstallTest, OverTheLegacyLayoutPlainValuesAreWrittenProtected) {
    installPackage(msi_fixtures::kAutoUpdate2100);
    const Registry policy = Registry::open(hklm32(), kPolicy, Registry::Write);
    policy.setDword("Frequency", kUserSchedule.frequency);
    policy.setDword("UpdateSchedule", kUserSchedule.updateSchedule);
    policy.setDword("UpdateMin", kUserSchedule.updateMin);
    policy.setDword("NotifyDownload", 0);
    policy.setDword("NotifyInstall", 1);
    EXPECT_FALSE(Registry::keyExists(hklm32(), kKucheck));

    LogCapture log;
    EXPECT_EQ(installBundled(), au::msi::kInstalled) << log.text();
    expectBundledInstalled();
    const Registry k = Registry::open(hklm32(), kKucheck);
    std::uint32_t type = 0;
    ASSERT_TRUE(k.exists("Frequency", &type));
    EXPECT_EQ(type, static_cast<std::uint32_t>(REG_SZ));
    EXPECT_EQ(currentSchedule(), kUserSchedule);
    expectNotify(0, 1);
}

// What the old component cannot tell is made up once, in its own place, and
// that is what the new one gets.
TEST_F(AuInstallTest, AnUnreadableScheduleIsReplacedByAFreshOneThatIsCarriedOver) {
    installPackage(msi_fixtures::kAutoUpdate28511);
    writeCurrentSettings(kUserSchedule, 0, 1);
    Registry::open(hklm32(), kKucheck, Registry::Write).setString("UpdateSchedule", "@@@@");

    LogCapture log;
    EXPECT_EQ(installBundled(), au::msi::kInstalled) << log.text();
    expectBundledInstalled();
    EXPECT_NE(log.text().find("getSchedule failed: "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("Failed to get existing AU schedule setting."), std::string::npos);
    const Schedule now = currentSchedule();
    EXPECT_TRUE(hasRandomShape(now));
    expectNotify(0, 1);
}

TEST_F(AuInstallTest, TheSameVersionIsNotReplaced) {
    installPackage(msi_fixtures::kAutoUpdate286027);
    writeCurrentSettings(kUserSchedule, 0, 1);
    const std::string before = frequencyText();
    const std::string cached = msi::getProductInfo(au::kProductCode, "LocalPackage");

    LogCapture log;
    EXPECT_EQ(installBundled(), au::msi::kNotUpgradeable);
    EXPECT_NE(log.text().find("AU is not upgradeable - Installed version (2.8.60.27) >= the "
                              "bundled version (2.8.60.27)."),
              std::string::npos)
        << log.text();
    // Nothing changed: the same installation, the same stored texts.
    EXPECT_EQ(msi::getProductInfo(au::kProductCode, "LocalPackage"), cached);
    EXPECT_EQ(frequencyText(), before);
    expectNotify(0, 1);
}

TEST_F(AuInstallTest, AMissingExecutableMeansDamagedAndNothingCarriedOver) {
    installPackage(msi_fixtures::kAutoUpdate28511);
    writeCurrentSettings(kUserSchedule, 0, 1);
    const std::string before = frequencyText();
    const std::string kaureg = std::string(kFolder) + "\\kaureg.exe";
    fs::remove(machine::Machine::current().hostPath(kaureg));

    LogCapture log;
    const InstalledState damaged = InstalledState::detect();
    EXPECT_EQ(damaged.state, InstalledState::Damaged);
    EXPECT_EQ(damaged.version.text(), "2.8.51.1");
    EXPECT_EQ(damaged.pingText(), "XX");
    EXPECT_NE(log.text().find("Expected AU executable " + kaureg + " not found."),
              std::string::npos)
        << log.text();

    EXPECT_EQ(installBundled(), au::msi::kInstalled) << log.text();
    expectBundledInstalled();
    EXPECT_TRUE(FileUtils::fileExists(kaureg));
    // Not read, so not rewritten: the notification choice starts over.
    EXPECT_EQ(frequencyText(), before);
    expectNotify(1, 0);
}

TEST_F(AuInstallTest, AComponentKnownOnlyToTheRegistryIsNotInstalled) {
    const Registry v = Registry::create(hklm32(), au::kVersionKey);
    v.setString(au::kVersionValue, "2.8.51.1");
    fs::create_directories(machine::Machine::current().hostPath(kFolder));
    for (const char* exe : au::kExecutables) {
        const std::string path = std::string(kFolder) + "\\" + exe;
        std::ofstream(machine::Machine::current().hostPath(path)) << "x";
    }
    LogCapture log;
    const InstalledState s = InstalledState::detect();
    EXPECT_EQ(s.state, InstalledState::None);
    EXPECT_NE(log.text().find("No Old AU Version found"), std::string::npos);

    EXPECT_EQ(installBundled(), au::msi::kInstalled) << log.text();
    expectBundledInstalled();
    expectNotify(1, 0);
}

TEST_F(AuInstallTest, WithAutomaticUpdatesOffThePackageGetsDisable) {
    LogCapture log;
    EXPECT_EQ(installBundled(false), au::msi::kInstalled) << log.text();
    expectBundledInstalled();
    EXPECT_EQ(versionKey().getString("Disabled"), "1");
    EXPECT_NE(log.text().find("Auto Update is disabled via configuration settings"),
              std::string::npos);
    EXPECT_NE(log.text().find("DISABLE=1"), std::string::npos) << log.text();
    // A new component starts with notification before download.
    expectNotify(1, 0);
}

TEST_F(AuInstallTest, AnInstallerFailureIsTheResult) {
    LogCapture log;
    const int rc = au::msi::install{"C:\\au-tests\\missing.msi", true}();
    EXPECT_GT(rc, 0);
    EXPECT_EQ(rc, 1619);  // ERROR_INSTALL_PACKAGE_OPEN_FAILED
    EXPECT_TRUE(installedVersion().empty());
    EXPECT_NE(log.text().find("au::msi::install::operator ()"), std::string::npos) << log.text();
}

TEST_F(AuInstallTest, UninstallRemovesTheComponentAndNeverThrows) {
    au::msi::uninstall{}();  // nothing there: nothing done
    installPackage(msi_fixtures::kAutoUpdate28511);
    EXPECT_EQ(installedVersion(), "2.8.51.1");
    au::msi::uninstall{}();
    EXPECT_TRUE(installedVersion().empty());
    EXPECT_FALSE(FileUtils::fileExists(std::string(kFolder) + "\\kucheck.exe"));
    EXPECT_EQ(InstalledState::detect().state, InstalledState::None);
}

}  // namespace

namespace {

// A package version that is no four-part version counts for nothing; the
// registry value is asked next.
TEST_F(AuInstallTest, AnUnusablePackageVersionFallsBackToTheRegistryValue) {
    installPackage(msi_fixtures::kAutoUpdateShortVersion);
    {
        LogCapture log;
        const InstalledState s = InstalledState::detect();
        EXPECT_EQ(s.state, InstalledState::None);
        const std::string text = log.text();
        EXPECT_NE(text.find("Found AU version in MSI: <2.8>"), std::string::npos) << text;
        EXPECT_NE(text.find("Found AU version in Registry: <2.8>"), std::string::npos) << text;
        EXPECT_NE(text.find("au::initState"), std::string::npos) << text;
    }
    Registry::open(hklm32(), au::kVersionKey, Registry::Write)
        .setString(au::kVersionValue, "2.0.0.0");
    const InstalledState s = InstalledState::detect();
    EXPECT_EQ(s.state, InstalledState::Installed);
    EXPECT_EQ(s.version.text(), "2.0.0.0");

    // Older than the layout threshold: its settings are read as plain values.
    const Registry policy = Registry::open(hklm32(), kPolicy, Registry::Write);
    policy.setDword("Frequency", kUserSchedule.frequency);
    policy.setDword("UpdateSchedule", kUserSchedule.updateSchedule);
    policy.setDword("UpdateMin", kUserSchedule.updateMin);
    policy.setDword("NotifyDownload", 0);
    policy.setDword("NotifyInstall", 1);
    LogCapture log;
    EXPECT_EQ(installBundled(), au::msi::kInstalled) << log.text();
    expectBundledInstalled();
    EXPECT_EQ(currentSchedule(), kUserSchedule);
    expectNotify(0, 1);
}

}  // namespace

namespace {

// `kmachine au`'s program, run on this test's machine; its standard output.
std::string runKmachineAu(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), "au");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, KOVA_KMACHINE_AU, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

TEST_F(AuInstallTest, KmachineShowsTheComponentAndItsOpenedSettingsWithoutResettingThem) {
    installPackage(msi_fixtures::kAutoUpdate28511);
    writeCurrentSettings(kUserSchedule, 0, 1);
    std::string out = runKmachineAu({});
    for (const char* line : {"state\t1 installed\n", "version\t2.8.51.1\n", "layout\tcurrent\n",
                             "Frequency\t0x0810\n", "UpdateSchedule\t6\n", "UpdateMin\t25\n",
                             "notify type\t1 before install\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << " in:\n" << out;
    }
    Registry::open(hklm32(), kKucheck, Registry::Write).setString("UpdateMin", "garbage");
    Registry::open(hklm32(), kKucheck, Registry::Write).setDword("NotifyDownload", 1);
    out = runKmachineAu({});
    EXPECT_NE(out.find("UpdateMin\tunreadable: "), std::string::npos) << out;
    EXPECT_NE(out.find("notify type\tunset or inconsistent"), std::string::npos) << out;
    EXPECT_EQ(Registry::open(hklm32(), kKucheck).getString("UpdateMin"), "garbage");
    expectNotify(1, 1);
}

}  // namespace
