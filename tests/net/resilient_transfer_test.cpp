// Retries with back-off and resumed downloads, from the back-off arithmetic
// to the downloader against a vendor site that misbehaves in set ways.

#include "net/resilient_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/locale.h"
#include "net/installer_downloader.h"
#include "net_test_support.h"

namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that show where a piece would land wrong.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Settings changed for one test only.
class RetrySettingsScope {
public:
    explicit RetrySettingsScope(net::RetrySettings s) : saved_(net::retrySettings()) { net::setRetrySettings(s); }
    ~RetrySettingsScope() { net::setRetrySettings(saved_); }
    RetrySettingsScope(const RetrySettingsScope&) = delete;
    RetrySettingsScope& operator=(const RetrySettingsScope&) = delete;

private:
    net::RetrySettings saved_;
};

TEST(BackoffTest, DoublesUpToTheMaximumWithJitterInTheUpperHalf) {
    const net::RetrySettings s{5, 1000, 30000};
    const struct {
        int retry;
        long whole;
    } cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {5, 16000}, {6, 30000}, {40, 30000}};
    for (const auto& c : cases) {
        EXPECT_EQ(net::backoffDelayMs(c.retry, s, 0), c.whole / 2) << c.retry;
        EXPECT_EQ(net::backoffDelayMs(c.retry, s, static_cast<std::uint64_t>(c.whole / 2)), c.whole) << c.retry;
        for (std::uint64_t r : {1ull, 977ull, 123456789ull, ~0ull}) {
            const long d = net::backoffDelayMs(c.retry, s, r);
            EXPECT_GE(d, c.whole / 2) << c.retry;
            EXPECT_LE(d, c.whole) << c.retry;
        }
    }
    EXPECT_EQ(net::backoffDelayMs(3, {4, 0, 0}, 12345), 0);
}

TEST(BackoffTest, OnlyPassingFailuresAreRetried) {
    using HC = HttpConnection;
    const struct {
        const char* name;
        std::exception_ptr error;
        bool transient;
    } cases[] = {
        {"500", std::make_exception_ptr(HC::http_error(500)), true},
        {"503", std::make_exception_ptr(HC::http_error(503)), true},
        {"404", std::make_exception_ptr(HC::http_error(404)), false},
        {"407", std::make_exception_ptr(HC::http_error(407)), false},
        {"403 export", std::make_exception_ptr(HC::export_compliance_error(403)), false},
        {"reset", std::make_exception_ptr(HC::network_error("x", 713, inet_error::ConnectionReset)), true},
        {"aborted", std::make_exception_ptr(HC::network_error("x", 713, inet_error::ConnectionAborted)), true},
        {"time-out", std::make_exception_ptr(HC::network_error("x", 708, inet_error::Timeout)), true},
        {"no connection", std::make_exception_ptr(HC::network_error("x", 708, inet_error::CannotConnect)), true},
        {"bad CA", std::make_exception_ptr(HC::network_error("x", 708, inet_error::InvalidCa)), false},
        {"name", std::make_exception_ptr(HC::network_error("x", 708, inet_error::CertNameInvalid)), false},
        {"https to http", std::make_exception_ptr(HC::network_error("x", 708, inet_error::RedirectFailed)), false},
        {"too big", std::make_exception_ptr(HC::content_is_too_big(-1)), false},
        {"scheme", std::make_exception_ptr(HC::exception("Http is disabled", 701)), false},
        {"other", std::make_exception_ptr(std::runtime_error("disk")), false},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(net::isTransientFailure(e), c.transient) << c.name;
        }
    }
}

std::string configDocument(const std::string& msiUrl) {
    return "<?xml version=\"1.0\"?>\n<kova-update>\n  <information version=\"1.0\" xml:lang=\"en\">\n"
           "    <msi-url>" + msiUrl + "</msi-url>\n  </information>\n</kova-update>\n";
}

constexpr std::size_t kSize = 300000;
const std::string kFile = "/esd/big.bin";

class ResilienceTest : public nettest::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        dir = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(nettest::hostFile(dir));
        site.addFile("/config.xml", configDocument(url("/esd", "download.kova.com")));
        site.addFile(kFile, pattern(kSize));
    }
    std::string configUrl() const { return url("/config.xml", "update.kova.com"); }
    FileRequest request() const {
        FileRequest r;
        r.name = "big.bin";
        r.path = nettest::machineFile(dir + "\\big.bin");
        return r;
    }
    std::filesystem::path hostTarget() const { return nettest::hostFile(dir + "/big.bin"); }
    std::vector<vendor::RecordedRequest> gets() const {
        std::vector<vendor::RecordedRequest> out;
        for (const auto& r : site.requests()) {
            if (r.method == "GET" && r.path == kFile) out.push_back(r);
        }
        return out;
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

class Progress : public InstallerDownloader::ProgressCallback {
public:
    void onProgress(int done, int total) override {
        std::lock_guard lock(mutex);
        if (done < last) backwards = true;
        last = done;
        lastTotal = total;
    }
    void onFinished() override {}
    std::mutex mutex;
    int last = 0;
    int lastTotal = 0;
    bool backwards = false;
};

TEST_F(ResilienceTest, ServerBehaviours) {
    vendor::Fault truncated;  // FIN after the bytes: exactly those arrive
    truncated.truncateAfter = 100000;
    truncated.times = 1;
    vendor::Fault reset;  // RST mid-way: what arrived is not known exactly
    reset.truncateAfter = kSize / 2;
    reset.reset = true;
    reset.times = 1;
    vendor::Fault unavailable;
    unavailable.status = 503;
    unavailable.times = 2;
    vendor::Fault changing;  // a new validator at every answer
    changing.changingValidator = true;
    changing.truncateAfter = 100000;
    changing.cutTimes = 1;
    vendor::Fault noRange;
    noRange.ignoreRange = true;
    noRange.truncateAfter = 100000;
    noRange.cutTimes = 1;
    vendor::Fault badRange;  // a Content-Range that does not start where the data stopped
    badRange.headers = {{"Content-Range", "bytes 0-10/300000"}};
    badRange.truncateAfter = 100000;
    badRange.cutTimes = 1;
    vendor::Fault noValidator;  // nothing to prove the file is the same
    noValidator.noValidator = true;
    noValidator.truncateAfter = 100000;
    noValidator.cutTimes = 1;
    const struct {
        const char* name;
        vendor::Fault fault;
        std::size_t requests;
        // The Range each GET carried, "-" for any, "" for none.
        std::vector<std::string> ranges;
    } cases[] = {
        {"truncated once", truncated, 2, {"", "bytes=100000-"}},
        {"reset once", reset, 2, {"", "-"}},
        {"503 twice", unavailable, 3, {"", "", ""}},
        {"validator changed", changing, 3, {"", "bytes=100000-", ""}},
        {"range ignored", noRange, 2, {"", "bytes=100000-"}},
        {"bad Content-Range", badRange, 3, {"", "bytes=100000-", ""}},
        {"no validator", noValidator, 2, {"", ""}},
    };
    for (const auto& c : cases) {
        site.clearRequests();
        vendor::Fault fault = c.fault;
        fault.method = "GET";  // the size probe sees a well file
        site.setFault(kFile, fault);
        std::filesystem::remove_all(nettest::hostFile(dir));
        Progress progress;
        {
            InstallerDownloader downloader(configUrl(), english, &progress, {2});
            downloader.downloadFiles({request()});
            EXPECT_NO_THROW(downloader.waitForCompletion()) << c.name;
        }
        EXPECT_TRUE(readAll(hostTarget()) == pattern(kSize)) << c.name;
        EXPECT_FALSE(leftovers()) << c.name;
        EXPECT_EQ(progress.last, static_cast<int>(kSize)) << c.name;
        EXPECT_EQ(progress.lastTotal, static_cast<int>(kSize)) << c.name;
        const auto got = gets();
        ASSERT_EQ(got.size(), c.requests) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::string range = got[i].header("Range");
            if (c.ranges[i] == "-") {
                EXPECT_TRUE(range.starts_with("bytes=")) << c.name << " " << i << ": " << range;
            } else {
                EXPECT_EQ(range, c.ranges[i]) << c.name << " " << i;
            }
        }
    }
}

TEST_F(ResilienceTest, SiteAnswersRangesWithPartialContent) {
    const struct {
        std::int64_t from;
        int status;
        std::string contentRange;
        std::size_t bodySize;
    } cases[] = {
        {0, 206, "bytes 0-299999/300000", kSize},
        {1000, 206, "bytes 1000-299999/300000", kSize - 1000},
        {299999, 206, "bytes 299999-299999/300000", 1},
        {300000, 416, "bytes */300000", 0},
    };
    for (const auto& c : cases) {
        HttpConnection::Request r;
        r.url = url(kFile);
        r.rangeFrom = c.from;
        auto response = HttpConnection::connect(r, false);
        EXPECT_EQ(response.status(), c.status) << c.from;
        EXPECT_EQ(response.getCustomHeaderText("Content-Range"), c.contentRange) << c.from;
        EXPECT_FALSE(response.getCustomHeaderText("ETag").empty()) << c.from;
        const std::string body = response.saveToBuffer();
        EXPECT_EQ(body.size(), c.bodySize) << c.from;
        if (c.status == 206) {
            EXPECT_TRUE(body == pattern(kSize).substr(static_cast<std::size_t>(c.from))) << c.from;
        }
    }
    // The status check lets a 206 through only to a request that asked for a part.
    HttpConnection::Request r;
    r.url = url(kFile);
    r.rangeFrom = 10;
    EXPECT_NO_THROW(HttpConnection::connect(r, true));
    EXPECT_EQ(site.requests().back().header("Range"), "bytes=10-");
    r.rangeFrom = -1;
    vendor::Fault partial;
    partial.status = 206;
    site.setFault(kFile, partial);
    EXPECT_THROW(HttpConnection::connect(r, true), HttpConnection::http_error);
    EXPECT_FALSE(site.requests().back().hasHeader("Range"));
}

TEST_F(ResilienceTest, ResumedTransferIsLoggedAndKeepsTheFirstBytes) {
    vendor::Fault truncated;
    truncated.truncateAfter = 65536 + 17;
    truncated.times = 1;
    site.setFault(kFile, truncated);
    nettest::LogCapture log("resume.log");
    InstallerDownloader downloader(configUrl(), english, nullptr, {2});
    downloader.downloadFiles({request()});
    EXPECT_NO_THROW(downloader.waitForCompletion());
    EXPECT_TRUE(readAll(hostTarget()) == pattern(kSize));
    const std::string text = log.text();
    EXPECT_NE(text.find("resumed at byte 65553"), std::string::npos) << text;
    EXPECT_NE(text.find("attempt 1 of 3 at " + url(kFile, "download.kova.com") + " failed"), std::string::npos)
        << text;
}

TEST_F(ResilienceTest, FailuresThatRemainAreReportedAsWithoutRetries) {
    vendor::Fault serverError;
    serverError.status = 500;
    vendor::Fault missing;
    missing.status = 404;
    vendor::Fault alwaysCut;  // every answer cut short: resumed until the attempts run out
    alwaysCut.truncateAfter = 1000;
    const struct {
        const char* name;
        vendor::Fault fault;
        int code;
        unsigned long detail;
        std::size_t requests;
    } cases[] = {
        {"500", serverError, 721, 500, 3},
        {"404", missing, 721, 404, 1},
        {"always cut", alwaysCut, 713, inet_error::ConnectionAborted, 3},
    };
    for (const auto& c : cases) {
        site.clearRequests();
        site.setFault(kFile, c.fault);
        InstallerDownloader downloader(configUrl(), english, nullptr, {2});
        downloader.downloadFiles({request()});
        try {
            downloader.waitForCompletion();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const InstallerDownloader::DownloadingError& e) {
            EXPECT_EQ(e.errorCode(), c.code) << c.name;
            if (c.code == 721) {
                EXPECT_EQ(e.errorDetail(), c.detail) << c.name;
            }
            EXPECT_EQ(e.url(), url(kFile, "download.kova.com")) << c.name;
            EXPECT_EQ(e.status(), InstallerDownloader::Failed) << c.name;
        }
        EXPECT_EQ(gets().size(), c.requests) << c.name;
        EXPECT_FALSE(std::filesystem::exists(hostTarget())) << c.name;
        EXPECT_FALSE(leftovers()) << c.name;
    }
}

TEST_F(ResilienceTest, ConfigurationAndSizeProbeAreRetried) {
    vendor::Fault unavailable;
    unavailable.status = 503;
    unavailable.times = 2;
    site.setFault("/config.xml", unavailable);
    vendor::Fault probe;
    probe.method = "HEAD";
    probe.status = 502;
    probe.times = 1;
    site.setFault(kFile, probe);
    Progress progress;
    InstallerDownloader downloader(configUrl(), english, &progress, {2});
    downloader.downloadFiles({request()});
    EXPECT_NO_THROW(downloader.waitForCompletion());
    EXPECT_EQ(site.requestCount("GET", "/config.xml"), 3u);
    EXPECT_EQ(site.requestCount("HEAD", kFile), 2u);
    EXPECT_TRUE(readAll(hostTarget()) == pattern(kSize));
}

TEST_F(ResilienceTest, ConfigurationThatStaysUnavailableKeepsItsError) {
    vendor::Fault unavailable;
    unavailable.status = 503;
    site.setFault("/config.xml", unavailable);
    InstallerDownloader downloader(configUrl(), english, nullptr, {2});
    downloader.downloadFiles({request()});
    try {
        downloader.waitForCompletion();
        ADD_FAILURE() << "no error";
    } catch (const InstallerDownloader::DownloadingError& e) {
        EXPECT_EQ(e.errorCode(), 721);
        EXPECT_EQ(e.errorDetail(), 503u);
        EXPECT_EQ(e.url(), configUrl());
    }
    EXPECT_EQ(site.requestCount("GET", "/config.xml"), 3u);
    EXPECT_EQ(gets().size(), 0u);
}

TEST_F(ResilienceTest, CancelEndsTheWaitBeforeTheNextAttempt) {
    // A wait far longer than the test's time limit: only the cancel ends it.
    RetrySettingsScope slow({3, 3600000, 3600000});
    vendor::Fault unavailable;
    unavailable.status = 503;
    site.setFault(kFile, unavailable);
    InstallerDownloader downloader(configUrl(), english, nullptr, {2});
    downloader.downloadFiles({request()});
    ASSERT_TRUE(site.waitForRequests(2));  // the configuration, then the file
    EXPECT_TRUE(downloader.isBusy());
    downloader.cancel();
    EXPECT_THROW(downloader.waitForCompletion(), InstallerDownloader::CancelledError);
    EXPECT_EQ(gets().size(), 1u);
    EXPECT_FALSE(leftovers());
}

TEST_F(ResilienceTest, DownloadToFileKeepsAnExistingFileUntilTheNewOneIsWhole) {
    const std::string machinePath = nettest::machineFile(dir + "\\kept.bin");
    const auto target = nettest::hostFile(dir + "/kept.bin");
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << "old";
    vendor::Fault cut;
    cut.truncateAfter = 5000;
    site.setFault(kFile, cut);
    HttpConnection::Request r;
    r.url = url(kFile);
    int waits = 0;
    EXPECT_THROW(net::downloadToFile(r, machinePath, [&](long) { ++waits; }), HttpConnection::network_error);
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(readAll(target), "old");
    EXPECT_FALSE(leftovers());
    site.clearFault(kFile);
    net::downloadToFile(r, machinePath, {});
    EXPECT_TRUE(readAll(target) == pattern(kSize));
    EXPECT_FALSE(leftovers());
}

}  // namespace
