// Silent runs of the installer from start to exit code: what lands on the
// machine, what the vendor site is asked and told, and how each failure
// ends.

#include <sys/stat.h>

#include <thread>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST_F(InstallerTest, SilentInstallRegistersTheProductAndReportsIt) {
    EXPECT_EQ(run({"/s"}), 0);
    EXPECT_TRUE(runtimeInstalled()) << products();
    EXPECT_NE(products().find("Kova Auto Updater"), std::string::npos);
    EXPECT_FALSE(workingFilesLeft());
    EXPECT_EQ(gets(kFullPackage), 1u);
    EXPECT_EQ(gets(kAuPackage), 1u);
    const std::string log = this->log();
    EXPECT_NE(log.find("Wrapper exit code: 0"), std::string::npos);
    // The scheduler's Run entry, the counters and what the run cleared.
    EXPECT_NE(query("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run").find("HelioKovaUpdateSched"),
              std::string::npos);
    const std::string metrics = query("HKLM\\Software\\KrtMetrics");
    EXPECT_NE(metrics.find("MachineCount"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("InstallAttempts"), std::string::npos) << metrics;
    const std::string policy = query("HKLM\\SOFTWARE\\KovaSoft\\Kova Update\\Policy");
    EXPECT_EQ(policy.find("Country"), std::string::npos) << policy;
    EXPECT_NE(policy.find("PostStatusUrl"), std::string::npos) << policy;

    const auto sent = pings();
    ASSERT_EQ(sent.size(), 1u);
    auto e = elements(sent[0]);
    EXPECT_EQ(e["products"], ";krt|0~32bit");
    EXPECT_EQ(e["evar2"], "1.8.0_60-b27");
    EXPECT_EQ(e["evar7"], "kxpi");
    EXPECT_EQ(e["evar26"], "0");  // the auto-update component installed
    EXPECT_EQ(e["evar27"], "2.8.60.27");
    EXPECT_EQ(e["evar28"], "XX");  // none before the run
    EXPECT_EQ(e["evar31"], "32bit");
    EXPECT_EQ(e["evar33"], "XX");
    EXPECT_EQ(e["evar42"], "YY");
    EXPECT_EQ(e["pagename"], "ic");
    EXPECT_EQ(e["prop20"].size(), 6u);  // the production host's password
    EXPECT_EQ(e["visitorid"], e["prop21"]);
    EXPECT_EQ(log.find(e["prop20"] + "<"), std::string::npos);
    EXPECT_EQ(site_->requests().back().header("User-Agent"), "kupdate");
}

TEST_F(InstallerTest, DownloadOnlyFetchesAndInstallsNothing) {
    EXPECT_EQ(run({"-download"}), 0);
    EXPECT_EQ(gets(kFullPackage), 1u);
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_TRUE(pings().empty());
}

TEST_F(InstallerTest, DownloadOnlyChecksTheSponsorLibrary) {
    addSponsorToWorld();
    EXPECT_EQ(run({"-download"}), 0);
    EXPECT_EQ(site_->requestCount("GET", "/esd/sp/1.8.0_60-b27/kova_sp.dll"), 1u);
    EXPECT_EQ(log().find("Disabling SP"), std::string::npos);
    // A library changed on the site fails its checksum and only loses the offer.
    const fs::path library = world_ / "esd/sp/1.8.0_60-b27/kova_sp.dll";
    std::string bytes = readFile(library);
    ASSERT_FALSE(bytes.empty());
    bytes.back() ^= 0x01;
    std::ofstream(library, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(run({"-download"}), 0);
    EXPECT_NE(log().find("Invalid SP DLL checksum. Disabling SP."), std::string::npos);
}

TEST_F(InstallerTest, UsageAndBadAddressesStopBeforeAnyDownload) {
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"/s", "/h"}, -2},
        {{"/s", "/installurl=not a url"}, -2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), c.code) << c.args[1];
    }
    EXPECT_EQ(site_->requestCount(), 0u);
    EXPECT_FALSE(runtimeInstalled());
}

TEST_F(InstallerTest, WithoutADisplayOnlyASilentRunGoesOn) {
    EXPECT_EQ(run({}), -2);
    EXPECT_NE(readFile(root_ / "kinstall.out").find("run it with /s"), std::string::npos);
    EXPECT_EQ(site_->requestCount(), 0u);
    // A silent hook needs no window either.
    EXPECT_EQ(run({"/s", "TEST_CONFIG_FILE_ERRORS=3"}), 0);
    const std::string log = this->log();
    EXPECT_NE(log.find("TEST_CONFIG_FILE_ERRORS enabled."), std::string::npos);
    EXPECT_NE(log.find("Show error 3"), std::string::npos);
    EXPECT_FALSE(runtimeInstalled());
}

TEST_F(InstallerTest, NotEnoughDiskSpace) {
    setDiskFree(1024 * 1024);
    EXPECT_EQ(run({"/s"}), -3);
    EXPECT_EQ(gets(kFullPackage), 0u);
    EXPECT_FALSE(runtimeInstalled());
}

// The bytes of the two packages a silent run fetches, as served and as
// their headers say they unpack.
struct PackageSizes {
    std::uint64_t served = 0;
    std::uint64_t unpacked = 0;
};

PackageSizes packageSizes(const fs::path& world) {
    PackageSizes sizes;
    for (const std::string& path : {kFullPackage, kAuPackage}) {
        const std::string bytes = readFile(world / path.substr(1));
        sizes.served += bytes.size();
        std::uint64_t unpacked = 0;
        for (int i = 12; i >= 5; --i) unpacked = (unpacked << 8) | static_cast<unsigned char>(bytes.at(i));
        sizes.unpacked += unpacked;
    }
    return sizes;
}

constexpr std::uint64_t kFirstCheckBytes = 15 * 1024 * 1024;

TEST_F(InstallerTest, NoRoomForTheDownloadEndsBeforeAnyFileIsFetched) {
    // Past the first check's 15 MiB, short of the packages' announced sizes.
    setDiskFree(kFirstCheckBytes + packageSizes(world_).served / 2);
    EXPECT_EQ(run({"/s"}), -3);
    EXPECT_EQ(gets(kFullPackage), 0u);
    EXPECT_EQ(gets(kAuPackage), 0u);
    EXPECT_NE(log().find("Not enough disk space to download"), std::string::npos);
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
}

TEST_F(InstallerTest, NoRoomToUnpackEndsBeforeAnyUnpacking) {
    // Room for the downloads, not for what they unpack to.
    const PackageSizes sizes = packageSizes(world_);
    ASSERT_GT(sizes.unpacked, sizes.served);
    setDiskFree(kFirstCheckBytes + sizes.served + (sizes.unpacked - sizes.served) / 2);
    EXPECT_EQ(run({"/s"}), -3);
    EXPECT_EQ(gets(kFullPackage), 1u);
    const std::string log = this->log();
    EXPECT_NE(log.find("Not enough disk space to unpack"), std::string::npos);
    EXPECT_EQ(log.find("msi.tmp"), std::string::npos);
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
    const auto sent = pings();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(elements(sent[0])["products"], ";krt|-3~32bit");
}

TEST_F(InstallerTest, SettingsThatCannotBeExportedEndTheRunThroughItsNormalEnd) {
    // A settings path the installer could not put back is never replaced.
    const fs::path settings = machine_ / "drive_c/ProgramData/Corvid/Kova/kova.settings.cfg";
    fs::create_directories(settings.parent_path());
    ASSERT_EQ(::mkfifo(settings.c_str(), 0644), 0);
    EXPECT_EQ(run({"/s", "AUTO_UPDATE=Disable"}), -80);
    EXPECT_TRUE(fs::is_fifo(settings));
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
    const std::string log = this->log();
    EXPECT_NE(log.find("Error occurred while exporting configuration settings. Exiting installer."), std::string::npos);
    EXPECT_NE(log.find("Wrapper exit code: -80"), std::string::npos);
    // The end of the run let go of the install flag: the next run installs.
    fs::remove(settings);
    EXPECT_EQ(run({"/s"}), 0);
    EXPECT_TRUE(runtimeInstalled());
}

TEST_F(InstallerTest, ConfigurationFailures) {
    vendor::Fault notFound;
    notFound.status = 404;
    vendor::Fault malformed;
    malformed.status = 200;
    malformed.body = "<kova-update><information";
    vendor::Fault oversize;
    oversize.status = 200;
    oversize.body = std::string(2 * 1048576, ' ');
    const struct {
        const char* name;
        vendor::Fault fault;
        int code;
    } cases[] = {{"404", notFound, -1}, {"malformed", malformed, -62}, {"oversize", oversize, -62}};
    for (const auto& c : cases) {
        site_->setFault(kConfigPath, c.fault);
        EXPECT_EQ(run({"/s"}), c.code) << c.name;
        EXPECT_EQ(gets(kFullPackage), 0u) << c.name;
    }
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
}

TEST_F(InstallerTest, UnreachableHostEndsTheRun) {
    // Nothing listens on port 1.
    EXPECT_EQ(run({"/s", "/installurl=https://download.kova.com:1" + kConfigPath}), -1);
    EXPECT_FALSE(runtimeInstalled());
    // The flag went with the run: the next one gets past it.
    EXPECT_EQ(run({"/s"}), 0);
}

TEST_F(InstallerTest, AnExpiredServerCertificateIsNeverTrusted) {
    // The same site with the certificate of the same names that has expired.
    site_->stop();
    vendor::VendorSite::Options options;
    options.root = world_;
    options.port = site_->port();
    options.certFile = vendor::VendorSite::expiredCertFile();
    options.keyFile = vendor::VendorSite::expiredKeyFile();
    site_ = std::make_unique<vendor::VendorSite>(options);
    site_->start();
    EXPECT_EQ(run({"/s"}), -1);
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_EQ(gets(kFullPackage), 0u);
}

TEST_F(InstallerTest, PackageFaultsEndWithNothingInstalledAndNoPartialFile) {
    vendor::Fault serverError;
    serverError.status = 500;
    vendor::Fault reset;
    reset.reset = true;
    vendor::Fault truncated;
    truncated.truncateAfter = 1000;
    vendor::Fault shortLength;
    shortLength.declaredLength = 100;  // the rest of the body is never read
    vendor::Fault longLength;
    longLength.declaredLength = 1 << 30;
    vendor::Fault downgrade;
    downgrade.status = 302;
    downgrade.location = "http://download.kova.com/esd/krt1.8.0_60full.msi";
    // A download that fails leaves the run without the configuration's ping
    // address, so only a file that arrived wrong is reported.
    const struct {
        const char* name;
        vendor::Fault fault;
        int code;
        bool pinged;
    } cases[] = {{"500", serverError, -62, false},
                 {"reset", reset, -62, false},
                 {"truncated", truncated, -62, false},
                 {"announced too long", longLength, -62, false},
                 {"announced too short", shortLength, -63, true},
                 {"https to http", downgrade, -62, false}};
    for (const auto& c : cases) {
        site_->setFault(kFullPackage, c.fault);
        EXPECT_EQ(run({"/s"}), c.code) << c.name;
        EXPECT_FALSE(workingFilesLeft()) << c.name;
        const auto sent = pings();
        EXPECT_EQ(sent.size(), c.pinged ? 1u : 0u) << c.name;
        if (c.pinged && !sent.empty()) {
            EXPECT_EQ(elements(sent[0])["products"], ";krt|" + std::to_string(c.code) + "~32bit") << c.name;
        }
        site_->clearRequests();
    }
    EXPECT_FALSE(runtimeInstalled());
}

TEST_F(InstallerTest, TamperedPackageIsRefused) {
    // A package whose bytes differ from the digest built into the installer.
    std::string bytes = readFile(world_ / kFullPackage.substr(1));
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 0x20;
    std::ofstream(world_ / kFullPackage.substr(1), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(run({"/s"}), -63);
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
    EXPECT_NE(log().find("!IsFileDownloaded"), std::string::npos);
    const auto sent = pings();
    ASSERT_EQ(sent.size(), 1u);
    auto e = elements(sent[0]);
    EXPECT_EQ(e["products"], ";krt|-63~32bit");
    EXPECT_EQ(e["evar24"], "901");  // corrupt
}

TEST_F(InstallerTest, SecondInstallerWhileTheFirstHoldsTheFlag) {
    vendor::Fault hold;
    hold.hold = true;
    hold.method = "HEAD";
    site_->setFault(kConfigPath, hold);
    auto first = start({"/s"});
    ASSERT_TRUE(site_->waitForHeld(1));
    EXPECT_EQ(run({"/s"}), -1);
    site_->clearFault(kConfigPath);
    site_->releaseHeld();
    EXPECT_EQ(first->wait(), 0);
    EXPECT_TRUE(runtimeInstalled());
}

TEST_F(InstallerTest, TenInstallersAtOnceInstallOnce) {
    vendor::Fault hold;
    hold.hold = true;
    hold.method = "HEAD";
    site_->setFault(kConfigPath, hold);
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < 10; ++i) runs.push_back(start({"/s"}));
    // Whoever holds the flag waits at the site; the others end meanwhile.
    ASSERT_TRUE(site_->waitForHeld(1));
    int ended = 0;
    std::vector<int> codes;
    for (int round = 0; round < 600 && ended < 9; ++round) {
        ended = 0;
        for (auto& r : runs) ended += r->running() ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ended, 9);
    site_->clearFault(kConfigPath);
    site_->releaseHeld();
    int installed = 0, refused = 0;
    for (auto& r : runs) {
        const int code = r->wait();
        installed += code == 0 ? 1 : 0;
        refused += code == -1 ? 1 : 0;
    }
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(refused, 9);
    EXPECT_EQ(gets(kFullPackage), 1u);
    EXPECT_TRUE(runtimeInstalled());
}

TEST_F(InstallerTest, ANewerBuildInstalledEndsWithNothingChanged) {
    ASSERT_EQ(kmachine({"msi", "install", KOVA_NEWER_BUILD_PACKAGE}), 0) << readFile(root_ / "kmachine.out");
    const std::string before = products();
    EXPECT_EQ(run({"/s"}), 0);
    EXPECT_EQ(products(), before);
    EXPECT_EQ(gets(kFullPackage), 0u);
    EXPECT_NE(log().find("A newer KRT  build already exists. Exit install"), std::string::npos);
}

TEST_F(InstallerTest, FailedInstallationReportsTheInstallerCodeAndRestoresTheSettings) {
    // A file where the product's folder must go: the installer service
    // ends with a fatal error.
    const fs::path blocker = machine_ / "drive_c/Program Files (x86)/Kova/krt1.8.0_60";
    fs::create_directories(blocker.parent_path());
    std::ofstream(blocker) << "in the way";
    const fs::path settings = machine_ / "drive_c/ProgramData/Corvid/Kova/kova.settings.cfg";
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_EQ(run({"/s", "AUTO_UPDATE=Disable"}), static_cast<std::int8_t>(1603 & 0xFF));
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(fs::exists(settings));  // exported for the package, then taken back
    EXPECT_FALSE(workingFilesLeft());
    const std::string log = this->log();
    EXPECT_NE(log.find("Wrapper exit code: 1603"), std::string::npos);
    const auto sent = pings();
    ASSERT_EQ(sent.size(), 1u);
    auto e = elements(sent[0]);
    EXPECT_EQ(e["products"], ";krt|1603~32bit");
    EXPECT_EQ(e["evar26"], "-99");  // no auto-update install after a failure
    EXPECT_EQ(e["evar17"], "1");    // one attempt counted
}

}  // namespace
}  // namespace e2e
