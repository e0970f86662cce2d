#include "net/installer_downloader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/deletion_list.h"
#include "base/locale.h"
#include "net_test_support.h"

namespace {

class Recorder : public InstallerDownloader::ProgressCallback {
public:
    void onStart(InstallerDownloader&) override {
        std::lock_guard lock(mutex);
        ++starts;
    }
    void onProgress(int done, int total) override {
        std::lock_guard lock(mutex);
        reports.emplace_back(done, total);
    }
    void onFinished() override {
        std::lock_guard lock(mutex);
        ++finishes;
    }
    std::mutex mutex;
    int starts = 0;
    int finishes = 0;
    std::vector<std::pair<int, int>> reports;
};

class Cleanup : public InstallerDownloader::CleanupList {
public:
    void add(const std::string& path) override {
        std::lock_guard lock(mutex);
        paths.push_back(path);
    }
    std::mutex mutex;
    std::vector<std::string> paths;
};

std::string configDocument(const std::string& msiUrl, const std::string& extra = {}) {
    return "<?xml version=\"1.0\"?>\n<kova-update>\n"
           "  <information version=\"1.0\" xml:lang=\"en\">\n    <msi-url>" +
           msiUrl + "</msi-url>\n" + extra + "  </information>\n</kova-update>\n";
}

std::string content(int n, char c) { return std::string(static_cast<std::size_t>(n), c); }

class DownloaderTest : public nettest::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        dir = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(nettest::hostFile(dir));
        site.addFile("/config.xml", configDocument(url("/esd", "download.kova.com")));
        for (int i = 0; i < 8; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            site.addFile("/esd/" + name, content(1000 * (i + 1), static_cast<char>('a' + i)));
        }
    }
    std::string configUrl() const { return url("/config.xml", "update.kova.com"); }
    std::string target(const std::string& name) const { return nettest::machineFile(dir + "\\" + name); }
    std::filesystem::path hostTarget(const std::string& name) const { return nettest::hostFile(dir + "/" + name); }
    FileRequest file(int i, bool vital = true, int size = -1) const {
        FileRequest r;
        r.name = "f" + std::to_string(i) + ".bin";
        r.path = target(r.name);
        r.vital = vital;
        r.size = size;
        return r;
    }
    std::size_t fileRequests(const std::string& method = {}) const {
        std::size_t n = 0;
        for (const auto& r : site.requests()) {
            if (r.path.starts_with("/esd/") && (method.empty() || r.method == method)) ++n;
        }
        return n;
    }
    bool leftovers() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(nettest::hostFile(dir), ec)) {
            if (e.path().filename().string().starts_with("kds")) return true;
        }
        return false;
    }
    std::string dir;
    Locale english = Locale::fromName("en");
};

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DownloaderTest, TheRoomCheckSeesTheAnnouncedTotalBeforeAnyFileIsFetched) {
    for (bool room : {false, true}) {
        site.clearRequests();
        std::vector<std::uint64_t> asked;
        // Silent: no progress callback, the sizes are probed for the check.
        InstallerDownloader downloader(configUrl(), english, nullptr, {2});
        downloader.setRoomCheck([&](std::uint64_t bytes) {
            asked.push_back(bytes);
            return room;
        });
        downloader.downloadFiles({file(0), file(1, false)});
        if (room) {
            EXPECT_NO_THROW(downloader.waitForCompletion());
            EXPECT_EQ(fileRequests("GET"), 2u);
        } else {
            try {
                downloader.waitForCompletion();
                ADD_FAILURE() << "no room reported";
            } catch (const InstallerDownloader::NoRoomError& e) {
                EXPECT_EQ(e.bytes(), 3000u);
            }
            EXPECT_EQ(fileRequests("GET"), 0u);
            EXPECT_FALSE(leftovers());
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], 3000u);  // 1000 + 2000 bytes announced
    }
}

TEST_F(DownloaderTest, DownloadsEveryFileWithTotalsAndCleanupList) {
    Recorder recorder;
    Cleanup cleanup;
    {
        InstallerDownloader downloader(configUrl(), english, &recorder, {3});
        downloader.setCleanupList(&cleanup);
        downloader.downloadFiles({file(0), file(1), file(2, true, 3000)});
        const auto response = downloader.waitForCompletion();
        EXPECT_FALSE(downloader.isBusy());
        EXPECT_EQ(response.config.msiUrl, url("/esd", "download.kova.com"));
        ASSERT_EQ(response.files.size(), 4u);  // the configuration first
        EXPECT_EQ(response.files[0].url, configUrl());
        for (int i = 0; i < 3; ++i) {
            const auto& result = response.fileForPath(target("f" + std::to_string(i) + ".bin"));
            EXPECT_EQ(result.status, InstallerDownloader::Completed);
            EXPECT_EQ(result.url, url("/esd/f" + std::to_string(i) + ".bin", "download.kova.com"));
            EXPECT_EQ(readAll(hostTarget("f" + std::to_string(i) + ".bin")), content(1000 * (i + 1), char('a' + i)));
        }
        EXPECT_THROW(response.fileForPath("C:\\elsewhere"), std::runtime_error);
    }
    // HEAD only for the files of unknown size.
    EXPECT_EQ(fileRequests("HEAD"), 2u);
    EXPECT_EQ(fileRequests("GET"), 3u);
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_EQ(recorder.finishes, 1);
    ASSERT_FALSE(recorder.reports.empty());
    EXPECT_EQ(recorder.reports.back(), std::make_pair(6000, 6000));
    for (const auto& [done, total] : recorder.reports) {
        EXPECT_LE(done, 6000);
        EXPECT_TRUE(total == -1 || total == 6000) << total;  // -1 until every probe answered
    }
    EXPECT_EQ(cleanup.paths.size(), 3u);
    EXPECT_FALSE(leftovers());
}

TEST_F(DownloaderTest, NoCallbackMeansNoHeadRequests) {
    InstallerDownloader downloader(configUrl(), english, nullptr, {2});
    downloader.downloadFiles({file(0), file(1)});
    downloader.waitForCompletion();
    EXPECT_EQ(fileRequests("HEAD"), 0u);
    EXPECT_EQ(fileRequests("GET"), 2u);
}

TEST_F(DownloaderTest, TotalsAreUnknownWhileAnySizeIsAndFailedFilesDropOut) {
    vendor::Fault noLength;
    noLength.method = "HEAD";
    noLength.omitContentLength = true;
    site.setFault("/esd/f2.bin", noLength);
    vendor::Fault missing;
    missing.status = 404;
    site.setFault("/esd/f3.bin", missing);
    Recorder recorder;
    InstallerDownloader downloader(configUrl(), english, &recorder, {1});  // one file at a time, in order
    downloader.downloadFiles({file(0), file(3, false, 4000), file(1), file(2)});
    const auto response = downloader.waitForCompletion();
    EXPECT_EQ(response.fileForPath(target("f3.bin")).status, InstallerDownloader::Failed);
    ASSERT_FALSE(recorder.reports.empty());
    // f2's size is unknown until its own GET starts: f0's transfer, after
    // every probe has answered, still reports an unknown total.
    EXPECT_EQ(recorder.reports.front().second, -1);
    bool sawFirstFile = false;
    for (const auto& [done, total] : recorder.reports) {
        if (done > 0 && done <= 1000) {
            sawFirstFile = true;
            EXPECT_EQ(total, -1) << done;
        }
    }
    EXPECT_TRUE(sawFirstFile);
    EXPECT_EQ(recorder.reports.back(), std::make_pair(1000 + 2000 + 3000, 1000 + 2000 + 3000));
}

TEST_F(DownloaderTest, AtMostProcessorsMinusOneTransfersAtOnce) {
    vendor::Fault hold;
    hold.method = "GET";
    hold.hold = true;
    for (int i = 0; i < 8; ++i) site.setFault("/esd/f" + std::to_string(i) + ".bin", hold);
    const struct {
        unsigned processors;
        int limit;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}, {8, 7}};
    for (const auto& c : cases) {
        vendor::VendorSite own(tlsOptions());
        own.start();
        own.addFile("/config.xml", configDocument(own.baseUrl("download.kova.com") + "/esd"));
        std::vector<FileRequest> requests;
        for (int i = 0; i <= c.limit; ++i) {
            own.addFile("/esd/f" + std::to_string(i) + ".bin", content(100, 'x'));
            own.setFault("/esd/f" + std::to_string(i) + ".bin", hold);
            requests.push_back(file(i));
        }
        InstallerDownloader downloader(own.baseUrl("update.kova.com") + "/config.xml", english, nullptr,
                                       {c.processors});
        downloader.downloadFiles(requests);
        int released = 0;
        const int total = c.limit + 1;
        while (released < total) {
            ASSERT_TRUE(own.waitForHeld(std::min(c.limit, total - released))) << c.processors;
            released += own.releaseHeld();
        }
        EXPECT_NO_THROW(downloader.waitForCompletion());
        EXPECT_EQ(own.peakHeld(), c.limit) << c.processors;
    }
}

TEST_F(DownloaderTest, VitalAndNonVitalFailures) {
    vendor::Fault missing;
    missing.status = 404;
    site.setFault("/esd/f1.bin", missing);
    {
        InstallerDownloader downloader(configUrl(), english, nullptr, {2});
        downloader.downloadFiles({file(0), file(1, false)});
        const auto response = downloader.waitForCompletion();
        EXPECT_EQ(response.fileForPath(target("f0.bin")).status, InstallerDownloader::Completed);
        EXPECT_EQ(response.fileForPath(target("f1.bin")).status, InstallerDownloader::Failed);
    }
    {
        InstallerDownloader downloader(configUrl(), english, nullptr, {2});
        downloader.downloadFiles({file(1), file(2)});
        try {
            downloader.waitForCompletion();
            ADD_FAILURE() << "vital failure not reported";
        } catch (const InstallerDownloader::DownloadingError& e) {
            EXPECT_EQ(e.url(), url("/esd/f1.bin", "download.kova.com"));
            EXPECT_EQ(e.path(), target("f1.bin"));
            EXPECT_EQ(e.errorCode(), 721);
            EXPECT_EQ(e.errorDetail(), 404u);
            EXPECT_TRUE(std::string(e.what()).ends_with("failed to download file " + e.url())) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(hostTarget("f1.bin")));
    }
}

TEST_F(DownloaderTest, SizeProbeAnswered405FailsTheDownload) {
    vendor::Fault notAllowed;
    notAllowed.method = "HEAD";
    notAllowed.status = 405;
    site.setFault("/esd/f0.bin", notAllowed);
    Recorder recorder;
    InstallerDownloader downloader(configUrl(), english, &recorder, {2});
    downloader.downloadFiles({file(0), file(1, true, 2000)});
    try {
        downloader.waitForCompletion();
        ADD_FAILURE();
    } catch (const InstallerDownloader::DownloadingError& e) {
        EXPECT_EQ(e.errorCode(), 721);
        EXPECT_EQ(e.errorDetail(), 405u);
    }
    EXPECT_EQ(fileRequests("GET"), 0u);
    EXPECT_EQ(recorder.finishes, 1);
}

TEST_F(DownloaderTest, ConfigurationFailuresSendNoFileRequests) {
    vendor::Fault missing;
    missing.status = 404;
    const struct {
        std::string body;  // empty: 404
        bool parsing;
    } cases[] = {
        {"", false},
        {"<kova-update><information", true},
        {"<!DOCTYPE kova-update><kova-update/>", true},
        {"<kova-update><information version=\"1.0\" xml:lang=\"en\"/></kova-update>", true},
    };
    for (const auto& c : cases) {
        site.clearRequests();
        if (c.body.empty()) {
            site.setFault("/config.xml", missing);
        } else {
            site.clearFault("/config.xml");
            site.addFile("/config.xml", c.body);
        }
        Recorder recorder;
        InstallerDownloader downloader(configUrl(), english, &recorder, {2});
        downloader.downloadFiles({file(0), file(1)});
        try {
            downloader.waitForCompletion();
            ADD_FAILURE() << c.body;
        } catch (const InstallerDownloader::ConfigParsingError& e) {
            EXPECT_TRUE(c.parsing) << c.body;
            EXPECT_TRUE(std::string(e.what()).ends_with("config parsing error"));
        } catch (const InstallerDownloader::DownloadingError& e) {
            EXPECT_FALSE(c.parsing) << c.body;
            EXPECT_EQ(e.url(), configUrl());
            EXPECT_EQ(e.errorDetail(), 404u);
        }
        EXPECT_EQ(fileRequests(), 0u) << c.body;
        EXPECT_EQ(recorder.finishes, 1);
    }
}

TEST_F(DownloaderTest, ConfigurationOverHttpsOnly) {
    vendor::VendorSite::Options plainOptions;
    plainOptions.mode = vendor::VendorSite::Mode::Plain;
    vendor::VendorSite plain(plainOptions);
    plain.start();
    plain.addFile("/config.xml", configDocument(url("/esd", "download.kova.com")));
    InstallerDownloader downloader(plain.baseUrl("update.kova.com") + "/config.xml", english, nullptr, {2});
    downloader.downloadFiles({file(0)});
    try {
        downloader.waitForCompletion();
        ADD_FAILURE();
    } catch (const InstallerDownloader::DownloadingError& e) {
        EXPECT_EQ(e.errorCode(), 701);
    }
    EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(DownloaderTest, LanguageBlockFollowsTheLocale) {
    site.addFile("/config.xml",
                 "<kova-update><information version=\"1.0\" xml:lang=\"de\"><msi-url>" + url("/de", "download.kova.com") +
                     "</msi-url></information><information version=\"1.0\" xml:lang=\"en\"><msi-url>" +
                     url("/esd", "download.kova.com") + "</msi-url></information></kova-update>");
    site.addFile("/de/f0.bin", "deutsch");
    const struct {
        const char* locale;
        std::string expected;
    } cases[] = {{"de", "deutsch"}, {"ja", content(1000, 'a')}};
    for (const auto& c : cases) {
        InstallerDownloader downloader(configUrl(), Locale::fromName(c.locale), nullptr, {2});
        downloader.downloadFiles({file(0)});
        downloader.waitForCompletion();
        EXPECT_EQ(readAll(hostTarget("f0.bin")), c.expected) << c.locale;
    }
}

TEST_F(DownloaderTest, CancelAtEachStage) {
    vendor::Fault stall;
    stall.stall = true;
    vendor::Fault headStall = stall;
    headStall.method = "HEAD";
    vendor::Fault bodyStall;
    bodyStall.method = "GET";
    bodyStall.stallAfterHeaders = true;

    enum Stage { BeforeFiles, DuringConfig, DuringHead, DuringGet, AfterCompletion };
    for (Stage stage : {BeforeFiles, DuringConfig, DuringHead, DuringGet, AfterCompletion}) {
        site.clearFaults();
        site.clearRequests();
        std::filesystem::remove_all(nettest::hostFile(dir));
        if (stage == DuringConfig) site.setFault("/config.xml", stall);
        if (stage == DuringHead) site.setFault("/esd/f0.bin", headStall);
        if (stage == DuringGet) site.setFault("/esd/f0.bin", bodyStall);
        Recorder recorder;
        InstallerDownloader downloader(configUrl(), english, &recorder, {2});
        switch (stage) {
        case BeforeFiles:
            ASSERT_TRUE(site.waitForRequests(1));
            downloader.cancel();
            downloader.downloadFiles({file(0)});
            break;
        case DuringConfig:
            ASSERT_TRUE(site.waitForRequests(1));
            downloader.cancel();
            break;
        case DuringHead:
        case DuringGet:
            downloader.downloadFiles({file(0), file(1)});
            ASSERT_TRUE(site.waitForRequests(stage == DuringHead ? 2 : 4));
            downloader.cancel();
            break;
        case AfterCompletion:
            downloader.downloadFiles({file(0)});
            EXPECT_NO_THROW(downloader.waitForCompletion());
            downloader.cancel();
            break;
        }
        EXPECT_THROW(downloader.waitForCompletion(), InstallerDownloader::CancelledError) << stage;
        EXPECT_EQ(recorder.finishes, 1) << stage;
        if (stage != AfterCompletion) {
            EXPECT_FALSE(std::filesystem::exists(hostTarget("f0.bin"))) << stage;
        }
        EXPECT_FALSE(leftovers()) << stage;
        if (stage == DuringConfig || stage == BeforeFiles) {
            EXPECT_EQ(fileRequests(), 0u) << stage;
        }
        if (stage == DuringHead) {
            EXPECT_EQ(fileRequests("GET"), 0u);
        }
    }
}

TEST_F(DownloaderTest, DestructionDoesNotWaitForAStalledServer) {
    vendor::Fault bodyStall;
    bodyStall.method = "GET";
    bodyStall.stallAfterHeaders = true;
    site.setFault("/esd/f0.bin", bodyStall);
    {
        InstallerDownloader downloader(configUrl(), english, nullptr, {2});
        downloader.downloadFiles({file(0)});
        ASSERT_TRUE(site.waitForRequests(2));
    }
    EXPECT_FALSE(std::filesystem::exists(hostTarget("f0.bin")));
    EXPECT_FALSE(leftovers());
}

TEST_F(DownloaderTest, SecondFileListIsRefused) {
    InstallerDownloader downloader(configUrl(), english, nullptr, {2});
    downloader.downloadFiles({file(0)});
    try {
        downloader.downloadFiles({file(1)});
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("request has already been finalized"));
    }
    const auto response = downloader.waitForCompletion();
    EXPECT_EQ(response.files.size(), 2u);
}

TEST_F(DownloaderTest, UnexpectedErrorsNeverLookLikeSuccess) {
    Recorder recorder;
    FileRequest broken = file(1);
    broken.urlResolver = [](const FileRequest&, const InstallerConfigXml&) -> std::string {
        throw std::runtime_error("resolver broke");
    };
    FileRequest unresolvable = file(2, false);
    unresolvable.urlResolver = [](const FileRequest&, const InstallerConfigXml&) { return std::string(); };
    {
        InstallerDownloader downloader(configUrl(), english, &recorder, {2});
        downloader.downloadFiles({file(0), broken});
        EXPECT_THROW(downloader.waitForCompletion(), InstallerDownloader::DownloadingError);
        EXPECT_EQ(recorder.finishes, 1);
        EXPECT_EQ(fileRequests(), 0u);
    }
    {
        // An address that cannot be formed fails that file only.
        InstallerDownloader downloader(configUrl(), english, nullptr, {2});
        downloader.downloadFiles({file(0), unresolvable});
        const auto response = downloader.waitForCompletion();
        EXPECT_EQ(response.fileForPath(target("f2.bin")).status, InstallerDownloader::Failed);
        EXPECT_EQ(response.fileForPath(target("f0.bin")).status, InstallerDownloader::Completed);
    }
}

TEST_F(DownloaderTest, WrongSizeFileFailsAndLeavesNothing) {
    vendor::Fault wrong;
    wrong.method = "GET";
    wrong.declaredLength = 5000;  // the file has 1000 bytes
    site.setFault("/esd/f0.bin", wrong);
    InstallerDownloader downloader(configUrl(), english, nullptr, {2});
    downloader.downloadFiles({file(0)});
    try {
        downloader.waitForCompletion();
        ADD_FAILURE();
    } catch (const InstallerDownloader::DownloadingError& e) {
        EXPECT_EQ(e.errorCode(), 713);
    }
    EXPECT_FALSE(std::filesystem::exists(hostTarget("f0.bin")));
    EXPECT_FALSE(leftovers());
}

TEST_F(DownloaderTest, DeletionListTakesTheCompletedFilesAndDeletesThemAtExit) {
    DeletionList cleanup;
    {
        InstallerDownloader downloader(configUrl(), english, nullptr, {2});
        downloader.setCleanupList(&cleanup);
        downloader.downloadFiles({file(0), file(1)});
        downloader.waitForCompletion();
    }
    ASSERT_EQ(cleanup.entries().size(), 2u);
    for (const auto& entry : cleanup.entries()) EXPECT_EQ(entry.kind, DeletionList::Kind::File);
    EXPECT_TRUE(std::filesystem::exists(hostTarget("f0.bin")));
    cleanup.execute();
    EXPECT_FALSE(std::filesystem::exists(hostTarget("f0.bin")));
    EXPECT_FALSE(std::filesystem::exists(hostTarget("f1.bin")));
}

TEST(ResolverTest, SponsorAddressTable) {
    const std::string digest(64, 'a');
    const struct {
        const char* options;
        std::string sponsorInfo;
        const char* name;
        const char* expected;
    } cases[] = {
        {"SPWEB=https://s.corvid.com/x", digest, "lib.dll", "https://s.corvid.com/x/lib.dll"},
        {"A=1 SPWEB=https://s/x B=2", digest, "lib.dll", "https://s/x/lib.dll"},
        {"A=1\tSPWEB=https://s/x\tB=2", digest, "img.png", "https://s/x/img.png"},
        {"XSPWEB=https://bad SPWEB=https://good", digest, "f", "https://good/f"},
        {"XSPWEB=https://bad", digest, "f", ""},
        {"SPWEB= A=1", digest, "f", ""},
        {"SPWEB=", digest, "f", ""},
        {"", digest, "f", ""},
        {"SPWEB=https://s/x", "", "f", ""},  // no sponsor digest: no address
        {"SPWEB=https://s/x", digest, "", ""},
    };
    for (const auto& c : cases) {
        InstallerConfigXml config;
        config.onlineOptions = c.options;
        config.sponsorInfo = c.sponsorInfo;
        FileRequest request;
        request.name = c.name;
        EXPECT_EQ(sponsorResolver(request, config), c.expected) << c.options;
    }
}

TEST(ResolverTest, MsiUrlAndLanguageNames) {
    InstallerConfigXml config;
    FileRequest request;
    request.name = "kova.msi";
    EXPECT_EQ(msiUrlResolver(request, config), "");
    config.msiUrl = "https://download.kova.com/esd";
    EXPECT_EQ(msiUrlResolver(request, config), "https://download.kova.com/esd/kova.msi");
    request.name.clear();
    EXPECT_EQ(msiUrlResolver(request, config), "");
    EXPECT_EQ(configLanguage(Locale::fromName("zh_CN")), "zh");
    EXPECT_EQ(configLanguage(Locale::fromName("zh_TW")), "zh_TW");
    EXPECT_EQ(configLanguage(Locale::fromName("pt_BR")), "pt_BR");
    EXPECT_EQ(configLanguage(Locale::fromName("de")), "de");
}

}  // namespace
