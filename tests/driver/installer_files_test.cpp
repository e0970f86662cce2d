#include "driver/installer_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <lzma.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/file_utils.h"
#include "base/sysinfo.h"
#include "config/run_state.h"
#include "driver/installer_state.h"
#include "machine/machine.h"
#include "net/hash_sha256.h"
#include "net/http_connection.h"
#include "vendor_site.h"

namespace fs = std::filesystem;

namespace {

std::string readHost(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeHost(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string digestOf(const std::string& data) {
    HashSHA256 hash;
    hash.appendData(data);
    return hash.getValue();
}

// An LZMA-alone stream of `data`, with its size in the header or "unknown".
std::string compress(const std::string& data, bool sizeInHeader) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &options), LZMA_OK);
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    s.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    if (sizeInHeader) {
        std::uint64_t size = data.size();
        for (int i = 5; i < 13; ++i, size >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(size & 0xFF);
    }
    return out;
}

std::string payload() {
    std::string data;
    for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 10007) + ",";
    return data;
}

class WorkDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetRunState();
        files.prepareWorkDir();
        dir = files.workDir();
        host = FileUtils::hostPath(dir);
        for (const auto& e : fs::directory_iterator(host)) fs::remove_all(e.path());
    }
    InstallerFiles files = InstallerFiles::forThisBuild();
    std::string dir;
    fs::path host;
};

TEST(InstallerFilesNames, FollowProductBitnessAndLocale) {
    const std::string shell = SysInfo::getUserAppDataLowDir();
    struct Case {
        int type, bits;
        const char* workDir;
        const char* full;
        const char* patch;
    } cases[] = {
        {0, 32, "\\Corvid\\Kova\\krt1.8.0_60", "krt1.8.0_60full.msi", "krt1.8.0_60patch.msi"},
        {0, 64, "\\Corvid\\Kova\\krt1.8.0_60_x64", "krt1.8.0_60full64.msi", "krt1.8.0_60patch64.msi"},
        {1, 32, "\\Corvid\\Kova\\kdk1.8.0_60", "kdk1.8.0_60full.msi", "kdk1.8.0_60patch.msi"},
        {2, 64, "\\Corvid\\Kova\\kovagfx1.8.0_60_x64", "kovagfx1.8.0_60full64.msi", "kovagfx1.8.0_60patch64.msi"},
    };
    for (const auto& c : cases) {
        const InstallerFiles f(c.type, c.bits, "1.8.0_60");
        EXPECT_EQ(f.workDir(), shell + c.workDir);
        EXPECT_EQ(f.full()->name, c.full);
        EXPECT_EQ(f.full()->localPath, shell + c.workDir + "\\" + c.full);
        EXPECT_EQ(f.patch()->name, c.patch);
        EXPECT_EQ(f.autoUpdate()->localPath, shell + c.workDir + "\\au.msi");
        EXPECT_EQ(f.sponsorLibrary()->name, "kova_sp.dll");
        EXPECT_TRUE(f.sponsorLibrary()->expectedDigest.empty());
    }
    const InstallerFiles f(0, 32, "1.8.0_60");
    EXPECT_EQ(f.autoUpdateDir(), shell + "\\Corvid\\Kova\\AU");
    const auto image = f.sponsorImage("de");
    EXPECT_EQ(image->name, "Kova3BillDevices_de.png");
    EXPECT_EQ(image->localPath, f.workDir() + "\\Kova3BillDevices.png");
    EXPECT_TRUE(image->expectedDigest.empty());
    // The table knows the published names in any case, and nothing else.
    EXPECT_EQ(InstallerFiles::digestOf("KRT1.8.0_60FULL.MSI"), InstallerFiles::digestOf("krt1.8.0_60full.msi"));
    EXPECT_TRUE(isDigestText(InstallerFiles::digestOf("au.msi")));
    EXPECT_TRUE(InstallerFiles::digestOf("krt1.8.0_60full64.msi").empty());
}

TEST(InstallerFilesNames, PatchBaseImageOnlyForFamilySchemes) {
    const InstallerFiles legacy(0, 32, "1.8.0_60");
    EXPECT_EQ(legacy.patchBaseImage(), "");
    const std::string image = FileUtils::join(SysInfo::getPatchCache(32), "baseimagefam8");
    writeHost(FileUtils::hostPath(image), "base");
    EXPECT_EQ(legacy.patchBaseImage(), image);
    FileUtils::deleteFile(image);
    EXPECT_THROW(InstallerFiles(2, 32, "2.2.40").patchBaseImage(), std::logic_error);
}

TEST_F(WorkDirTest, WorkDirIsPrivateAndNeverALink) {
    EXPECT_EQ(fs::status(host).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::permissions(host, fs::perms::all);
    files.prepareWorkDir();
    EXPECT_EQ(fs::status(host).permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path elsewhere = fs::path(::testing::TempDir()) / "elsewhere-workdir";
    fs::create_directories(elsewhere);
    fs::remove_all(host);
    fs::create_directory_symlink(elsewhere, host);
    EXPECT_THROW(files.prepareWorkDir(), SysError);
    fs::remove(host);
    ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
    fs::rename(elsewhere, host);
    EXPECT_THROW(files.prepareWorkDir(), SysError) << "a folder of another user";
    fs::remove_all(host);
}

TEST_F(WorkDirTest, DownloadedFileMustMatchItsDigest) {
    FileRecord file{"krt1.8.0_60full.msi", dir + "\\krt1.8.0_60full.msi", digestOf("package")};
    std::string error;
    EXPECT_FALSE(IsFileDownloaded(&file, &error));
    EXPECT_EQ(error, "File " + file.localPath + " does not exist.");
    EXPECT_EQ(runState().lastErrorDetail, 900);

    writeHost(host / file.name, "packagf");
    EXPECT_FALSE(IsFileDownloaded(&file, &error));
    EXPECT_EQ(error, "Downloaded File " + file.localPath + " is corrupt.");
    EXPECT_EQ(runState().lastErrorDetail, 901);

    writeHost(host / file.name, "package");
    EXPECT_TRUE(IsFileDownloaded(&file, nullptr));
    EXPECT_THROW(IsFileDownloaded(nullptr, nullptr), std::logic_error);
}

TEST_F(WorkDirTest, UnpackingReplacesThePackageOnlyWhenComplete) {
    const std::string data = payload();
    const std::string good = compress(data, false);
    const std::string sized = compress(data, true);
    std::string oversize = sized;
    oversize[12] = 0x7F;  // announces far more than allowed
    struct Case {
        const char* what;
        std::string stream;
        bool ok;
    } cases[] = {
        {"unknown size, end marker", good, true},
        {"size in the header", sized, true},
        {"truncated", good.substr(0, good.size() / 2), false},
        {"header only", good.substr(0, 13), false},
        {"trailing garbage", good + "garbage", false},
        {"oversize header", oversize, false},
        {"not LZMA at all", std::string(4096, 'x'), false},
    };
    FileRecord file{"krt1.8.0_60full.msi", dir + "\\krt1.8.0_60full.msi", ""};
    for (const auto& c : cases) {
        runState().lastErrorDetail = 0;
        writeHost(host / file.name, c.stream);
        std::string error;
        EXPECT_EQ(UncompressDownloadedFile(&file, &error), c.ok) << c.what;
        EXPECT_FALSE(fs::exists(host / "msi.tmp")) << c.what;
        if (c.ok) {
            EXPECT_EQ(readHost(host / file.name), data) << c.what;
            EXPECT_EQ(runState().lastErrorDetail, 0);
        } else {
            EXPECT_EQ(readHost(host / file.name), c.stream) << c.what << ": the package is left as it was";
            EXPECT_EQ(error, "Uncompression of downloaded file failed.");
            EXPECT_EQ(runState().lastErrorDetail, 904);
        }
    }
}

TEST_F(WorkDirTest, FailingRenameKeepsThePackage) {
    const std::string stream = compress(payload(), false);
    const fs::path package = host / "krt1.8.0_60full.msi";
    writeHost(package, stream);
    const int fd = ::open(package.c_str(), O_RDONLY);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "this file system cannot make a file immutable";
    }
    FileRecord file{"krt1.8.0_60full.msi", dir + "\\krt1.8.0_60full.msi", ""};
    std::string error;
    const bool ok = UncompressDownloadedFile(&file, &error);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_FALSE(ok);
    EXPECT_EQ(readHost(package), stream);
    EXPECT_FALSE(fs::exists(host / "msi.tmp"));
    EXPECT_EQ(runState().lastErrorDetail, 904);
}

TEST_F(WorkDirTest, LeftOverTempThatCannotGoStopsUnpacking) {
    const std::string stream = compress("data", false);
    writeHost(host / "krt1.8.0_60full.msi", stream);
    fs::create_directories(host / "msi.tmp" / "inside");
    FileRecord file{"krt1.8.0_60full.msi", dir + "\\krt1.8.0_60full.msi", ""};
    EXPECT_FALSE(UncompressDownloadedFile(&file, nullptr));
    EXPECT_EQ(readHost(host / "krt1.8.0_60full.msi"), stream);
    fs::remove_all(host / "msi.tmp");
    EXPECT_TRUE(UncompressDownloadedFile(&file, nullptr));
    EXPECT_EQ(readHost(host / "krt1.8.0_60full.msi"), "data");
}

TEST_F(WorkDirTest, IntegrityTrustsOnlyIntactFilesUnderTrustedRoots) {
    auto& m = machine::Machine::current();
    fs::copy_file(std::string(KOVA_SIGNED_FIXTURES) + "/test-root.pem", m.trustStoreDir() / "code-root.pem",
                  fs::copy_options::overwrite_existing);
    struct Case {
        const char* fixture;
        int result;
    } cases[] = {{"trusted.exe", 0}, {"other-root.exe", -4}, {"unsigned.exe", -4}, {"tampered.exe", -5}};
    const std::string url = "https://download.kova.com/krt.msi";
    for (const auto& c : cases) {
        const fs::path target = host / c.fixture;
        fs::copy_file(std::string(KOVA_SIGNED_FIXTURES) + "/" + c.fixture, target, fs::copy_options::overwrite_existing);
        EXPECT_EQ(CheckFileIntegrity(dir + "\\" + c.fixture, &url), c.result) << c.fixture;
        EXPECT_EQ(fs::exists(target), c.result == 0) << c.fixture << ": a refused file is deleted";
    }
    fs::remove(m.trustStoreDir() / "code-root.pem");
    fs::copy_file(std::string(KOVA_SIGNED_FIXTURES) + "/trusted.exe", host / "trusted.exe",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(CheckFileIntegrity(dir + "\\trusted.exe", nullptr), -4) << "its root is no longer trusted";
}

TEST_F(WorkDirTest, EndOfRunRemovesTheWorkingFoldersNeverFollowingLinks) {
    writeHost(host / "krt1.8.0_60full.msi", "package");
    const fs::path au = FileUtils::hostPath(files.autoUpdateDir());
    writeHost(au / "au.msi", "au");
    const fs::path outside = fs::path(::testing::TempDir()) / "keep-me";
    writeHost(outside / "file", "kept");
    fs::create_directory_symlink(outside, host / "link");
    const fs::path corvid = FileUtils::hostPath(userShellFolder() + "\\Corvid");
    writeHost(corvid / "Other" / "file", "another product's");
    removeWorkingFolders(files);
    EXPECT_FALSE(fs::exists(host));
    EXPECT_FALSE(fs::exists(au));
    EXPECT_TRUE(fs::exists(outside / "file"));
    EXPECT_TRUE(fs::exists(corvid / "Other" / "file")) << "Corvid goes only when empty";
    fs::remove_all(corvid / "Other");
    fs::remove_all(corvid / "Kova");
    removeWorkingFolders(files);
    EXPECT_FALSE(fs::exists(corvid));
    fs::remove_all(outside);
}

class CountryTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpConnection::globalInit();
        resetRunState();
        writePolicyValue(std::nullopt, "Country");
        auto& m = machine::Machine::current();
        fs::copy_file(vendor::VendorSite::caCertFile(), m.trustStoreDir() / "vendor-ca.pem",
                      fs::copy_options::overwrite_existing);
        writeHost(m.hostPath("C:\\Windows\\System32\\drivers\\etc\\hosts"), "127.0.0.1 stats.kova.com\r\n");
        site.start();
        site.addFile("/country", "");
        runState().countryLookupUrl = site.baseUrl("stats.kova.com") + "/country";
    }
    void answer(const std::string& country) {
        vendor::Fault f;
        f.headers = {{"COUNTRY", country}};
        site.setFault("/country", f);
    }
    vendor::VendorSite site{vendor::VendorSite::Options{}};
};

TEST_F(CountryTest, LooksUpOnceAndKeepsTheAnswer) {
    answer("DE");
    EXPECT_TRUE(GetCountry());
    EXPECT_EQ(runState().countryCode, "DE");
    ASSERT_EQ(site.requestCount("HEAD", "/country"), 1u);
    EXPECT_EQ(site.requests().back().header("User-Agent"), "kucheck");
    std::string stored;
    EXPECT_TRUE(readPolicyValue(3, &stored, "Country"));
    EXPECT_EQ(stored, "DE");
    answer("FR");
    EXPECT_TRUE(GetCountry());
    EXPECT_EQ(runState().countryCode, "DE") << "the stored value is used";
    EXPECT_EQ(site.requestCount("HEAD", "/country"), 1u);
}

TEST_F(CountryTest, BadAnswersAndAddressesLeaveYY) {
    answer("DEU");
    EXPECT_FALSE(GetCountry());
    EXPECT_EQ(runState().countryCode, "YY");
    std::string stored;
    EXPECT_FALSE(readPolicyValue(3, &stored, "Country"));
    runState().countryLookupUrl = "https://stats.example.org/country";
    EXPECT_FALSE(GetCountry());
    runState().countryLookupUrl.clear();
    EXPECT_FALSE(GetCountry());
    EXPECT_EQ(runState().countryCode, "YY");
    EXPECT_EQ(site.requestCount("HEAD", "/country"), 1u) << "no request to an address outside the vendor's";
}

}  // namespace
