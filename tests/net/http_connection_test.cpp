#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/logger.h"
#include "net/http_connection.h"
#include "net_test_support.h"

namespace {

using nettest::SiteTest;
using Request = HttpConnection::Request;

Request get(const std::string& url) {
    Request r;
    r.url = url;
    return r;
}

std::string readHost(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> tempFilesIn(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const auto name = e.path().filename().string();
        if (name.starts_with("kds") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
}

TEST_F(SiteTest, RefusedAddressesNeverReachTheServer) {
    vendor::VendorSite::Options plainOptions;
    plainOptions.mode = vendor::VendorSite::Mode::Plain;
    vendor::VendorSite plain(plainOptions);
    plain.start();
    const struct {
        std::string url;
        bool allowHttp;
        int code;
        std::string message;
    } cases[] = {
        {"ftp://localhost:" + std::to_string(site.port()) + "/f", true, 701, "Invalid scheme"},
        {"file:///etc/hostname", true, 701, "Invalid scheme"},
        {plain.baseUrl() + "/f", false, 701, "Http is disabled"},
        {"", true, 702, "InternetCrackUrl failed: "},
        {"no address at all", true, 702, "InternetCrackUrl failed: "},
    };
    for (const auto& c : cases) {
        Request r = get(c.url);
        r.allowHttp = c.allowHttp;
        try {
            HttpConnection::connect(r, true);
            ADD_FAILURE() << c.url;
        } catch (const HttpConnection::exception& e) {
            EXPECT_EQ(e.code(), c.code) << c.url;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(site.peakConnections(), 0);
    EXPECT_EQ(plain.peakConnections(), 0);
    // The same plain address goes through once http is allowed.
    plain.addFile("/f", "plain");
    Request r = get(plain.baseUrl() + "/f");
    r.allowHttp = true;
    EXPECT_EQ(HttpConnection::connect(r, true).saveToBuffer(), "plain");
}

TEST_F(SiteTest, StatusTableWithCheckStatus) {
    site.addFile("/ok", "fine");
    const struct {
        std::string path;
        int status;
        std::string reason;
        bool exportError;
    } cases[] = {
        {"/ok", 200, "", false},
        {"/s204", 204, "", false},
        {"/s206", 206, "", false},
        {"/s404", 404, "", false},
        {"/s500", 500, "", false},
        {"/s403", 403, "Forbidden", false},
        {"/s403x", 403, "Export Denied", true},
        {"/s403y", 403, "Access Export Denied Here", true},
    };
    for (const auto& c : cases) {
        if (c.status != 200) {
            vendor::Fault f;
            f.status = c.status;
            f.reason = c.reason;
            site.setFault(c.path, f);
        }
        try {
            auto response = HttpConnection::connect(get(url(c.path)), true);
            EXPECT_EQ(c.status, 200) << c.path;
            EXPECT_EQ(response.saveToBuffer(), "fine");
        } catch (const HttpConnection::export_compliance_error& e) {
            EXPECT_TRUE(c.exportError) << c.path;
            EXPECT_EQ(e.status(), 403);
            EXPECT_EQ(e.code(), 721);
        } catch (const HttpConnection::http_error& e) {
            EXPECT_FALSE(c.exportError) << c.path;
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.code(), 721);
            EXPECT_TRUE(std::string(e.what()).ends_with("Http error, status: " + std::to_string(c.status)))
                << e.what();
        }
        // Without the check the status and its reason phrase are the caller's.
        auto response = HttpConnection::connect(get(url(c.path)), false);
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.getIntHeaderValue(http_query::StatusCode), c.status);
        if (!c.reason.empty()) {
            EXPECT_EQ(response.getHeaderText(http_query::StatusText), c.reason);
        }
    }
}

TEST_F(SiteTest, RedirectsAndHeadersOfTheFinalResponseOnly) {
    vendor::VendorSite::Options plainOptions;
    plainOptions.mode = vendor::VendorSite::Mode::Plain;
    vendor::VendorSite plain(plainOptions);
    plain.start();
    plain.addFile("/target", "over http");
    site.addFile("/target", "over https");

    vendor::Fault hop;
    hop.location = url("/target", "update.kova.com");
    hop.headers = {{"X-Hop", "1"}};
    site.setFault("/hop", hop);
    vendor::Fault downgrade;
    downgrade.status = 301;
    downgrade.location = plain.baseUrl() + "/target";
    site.setFault("/down", downgrade);

    auto response = HttpConnection::connect(get(url("/hop")), true);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.getCustomHeaderText("X-Hop", "absent"), "absent");
    EXPECT_EQ(response.saveToBuffer(), "over https");

    // https to http never, not even where http is allowed.
    for (bool allowHttp : {false, true}) {
        Request down = get(url("/down"));
        down.allowHttp = allowHttp;
        try {
            HttpConnection::connect(down, true);
            ADD_FAILURE() << "downgrade followed";
        } catch (const HttpConnection::network_error& e) {
            EXPECT_EQ(e.code(), 708);
            EXPECT_EQ(e.error(), inet_error::RedirectFailed);
        }
    }
    EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(SiteTest, AddressWithoutPathRequestsRoot) {
    site.addFile("/", "root");
    EXPECT_EQ(HttpConnection::connect(get(site.baseUrl()), true).saveToBuffer(), "root");
    EXPECT_EQ(site.requests().back().target, "/");
}

TEST_F(SiteTest, BufferLimits) {
    const std::size_t limit = HttpConnection::kMaxBufferSize;
    site.addFile("/exact", std::string(limit, 'x'));
    site.addFile("/over", std::string(limit + 1, 'x'));
    site.addFile("/exact-nolen", std::string(limit, 'y'));
    site.addFile("/over-nolen", std::string(limit + 1, 'y'));
    vendor::Fault noLength;
    noLength.omitContentLength = true;
    site.setFault("/exact-nolen", noLength);
    site.setFault("/over-nolen", noLength);

    EXPECT_EQ(HttpConnection::connect(get(url("/exact")), true).saveToBuffer().size(), limit);
    EXPECT_EQ(HttpConnection::connect(get(url("/exact-nolen")), true).saveToBuffer().size(), limit);
    const struct {
        const char* path;
        const char* tail;
    } cases[] = {
        {"/over", "Content size exceeds maximum size (1 MB), size is 1048577 bytes"},
        {"/over-nolen", "Content size exceeds maximum size (1 MB), size is unknown"},
    };
    for (const auto& c : cases) {
        try {
            HttpConnection::connect(get(url(c.path)), true).saveToBuffer();
            ADD_FAILURE() << c.path;
        } catch (const HttpConnection::content_is_too_big& e) {
            EXPECT_EQ(e.code(), 725);
            EXPECT_TRUE(std::string(e.what()).ends_with(c.tail)) << e.what();
        }
    }
}

class RecordingListener : public HttpConnection::ProgressListener {
public:
    void onProgress(int bytes, int total) override {
        calls.emplace_back(bytes, total);
        if (throwAfter >= 0 && static_cast<int>(calls.size()) > throwAfter) throw std::runtime_error("stop here");
    }
    std::vector<std::pair<int, int>> calls;
    int throwAfter = -1;
};

TEST_F(SiteTest, SaveToFileReplacesAtomicallyAndReportsProgress) {
    const std::string body(300000, 'n');
    site.addFile("/pkg.msi", body);
    const auto target = nettest::hostFile("save/pkg.msi");
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << "old content";

    RecordingListener listener;
    Request r = get(url("/pkg.msi"));
    r.listener = &listener;
    {
        const nettest::LogCapture log("net-save.log");
        HttpConnection::connect(r, true).saveToFile(nettest::machineFile("save\\pkg.msi"));
        // The temporary file comes from the shared file helpers, named kds<number>.tmp.
        EXPECT_NE(log.text().find("Created [" + nettest::machineFile("save\\kds")), std::string::npos)
            << log.text();
    }
    EXPECT_EQ(readHost(target), body);
    EXPECT_TRUE(tempFilesIn(target.parent_path()).empty());
    ASSERT_GE(listener.calls.size(), 2u);
    EXPECT_EQ(listener.calls.front(), std::make_pair(0, 300000));
    EXPECT_EQ(listener.calls.back(), std::make_pair(300000, 300000));
}

TEST_F(SiteTest, FailedSaveLeavesNothingBehind) {
    const std::string body(400000, 'z');
    // (A body without a length that is cut short cannot be told from a whole one.)
    const char* paths[] = {"/short", "/wrong-size", "/cancel", "/reset"};
    for (const char* path : paths) site.addFile(path, body);
    vendor::Fault shortBody;
    shortBody.truncateAfter = 100000;  // the announced length is the full one
    site.setFault("/short", shortBody);
    vendor::Fault longer;
    longer.declaredLength = 500000;  // a wrong size: more is announced than sent
    site.setFault("/wrong-size", longer);
    vendor::Fault reset;
    reset.reset = true;
    site.setFault("/reset", reset);

    const auto dir = nettest::hostFile("fail");
    std::filesystem::create_directories(dir);
    for (const char* path : paths) {
        const auto target = dir / "kept.bin";
        std::ofstream(target, std::ios::trunc) << "previous";
        RecordingListener listener;
        if (std::string(path) == "/cancel") listener.throwAfter = 2;
        Request r = get(url(path));
        r.listener = &listener;
        EXPECT_ANY_THROW(HttpConnection::connect(r, true).saveToFile(nettest::machineFile("fail\\kept.bin")))
            << path;
        EXPECT_TRUE(readHost(target) == "previous") << path;
        EXPECT_TRUE(tempFilesIn(dir).empty()) << path;
    }
    // A truncated body is a read failure.
    try {
        HttpConnection::connect(get(url("/short")), true).saveToFile(nettest::machineFile("fail\\kept.bin"));
        ADD_FAILURE() << "a truncated body was saved";
    } catch (const HttpConnection::network_error& e) {
        EXPECT_EQ(e.code(), 713);
        EXPECT_TRUE(std::string(e.what()).starts_with("http_connection.cpp(")) << e.what();
        EXPECT_NE(std::string(e.what()).find("InternetReadFile failed: "), std::string::npos);
    }
}

TEST_F(SiteTest, Headers) {
    site.addFile("/h", "body");
    vendor::Fault f;
    const std::string longValue(20000, 'v');
    f.status = 200;
    f.body = "body";
    f.headers = {{"X-Country", "DE"}, {"X-Long", longValue}, {"Content-Type", "text/xml"}};
    site.setFault("/h", f);
    auto response = HttpConnection::connect(get(url("/h")), true);
    EXPECT_EQ(response.getCustomHeaderText("x-country"), "DE");
    EXPECT_EQ(response.getCustomHeaderText("X-Long"), longValue);
    EXPECT_EQ(response.getCustomHeaderText("X-Missing", "fallback"), "fallback");
    EXPECT_EQ(response.getIntHeaderValue(http_query::ContentLength), 4);
    EXPECT_EQ(response.getHeaderText(http_query::ContentType), "text/xml");
    EXPECT_EQ(response.getIntHeaderValue(http_query::ContentType), -1);
    std::vector<char> buffer(2);
    EXPECT_TRUE(response.getHeaderValue(buffer, "X-Long", http_query::Custom));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), longValue);
    EXPECT_FALSE(response.getHeaderValue(buffer, "X-None", http_query::Custom));
}

TEST_F(SiteTest, PostSendsTheBodyExactlyAndNoContentType) {
    std::string body = "<request>\r\n\0binary\xff</request>";
    body.push_back('\0');
    Request r = get(url("/ping"));
    r.method = HttpConnection::POST;
    r.body = body;
    r.userAgent = "KovaScrub";
    EXPECT_EQ(HttpConnection::connect(r, true).status(), 200);
    const auto recorded = site.requests().back();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.body, body);
    EXPECT_FALSE(recorded.hasHeader("Content-Type"));
    EXPECT_EQ(recorded.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(recorded.header("User-Agent"), "KovaScrub");

    // The default agent and HEAD.
    Request head = get(url("/ping"));
    head.method = HttpConnection::HEAD;
    HttpConnection::connect(head, false);
    EXPECT_EQ(site.requests().back().method, "HEAD");
    EXPECT_EQ(site.requests().back().header("User-Agent"), "kova_installer");
}

TEST_F(SiteTest, HostsFileAndTrustStoreDecideTheConnection) {
    site.addFile("/x", "vendor");
    // A vendor name from the machine's hosts file, verified against the test CA.
    EXPECT_EQ(HttpConnection::connect(get(url("/x", "update.kova.com")), true).saveToBuffer(), "vendor");
    // A mapped name the certificate does not cover never connects.
    try {
        HttpConnection::connect(get(url("/x", "elsewhere.example")), true);
        ADD_FAILURE() << "certificate for another name accepted";
    } catch (const HttpConnection::network_error& e) {
        EXPECT_EQ(e.code(), 708);
    }
    // An unknown name does not resolve.
    try {
        HttpConnection::connect(get(url("/x", "unknown-host.invalid")), true);
        ADD_FAILURE();
    } catch (const HttpConnection::network_error& e) {
        EXPECT_EQ(e.error(), inet_error::NameNotResolved);
    }
}

TEST_F(SiteTest, StalledServerIsAbandonedByTheCallerOrTheTimeout) {
    vendor::Fault stall;
    stall.stall = true;
    site.setFault("/stall", stall);
    vendor::Fault stallBody;
    stallBody.stallAfterHeaders = true;
    site.setFault("/stall-body", stallBody);
    site.addFile("/stall-body", std::string(1000, 'b'));

    for (const char* path : {"/stall", "/stall-body"}) {
        int checks = 0;
        Request r = get(url(path));
        r.abortCheck = [&] {
            if (site.requestCount("GET", path) > 0 && ++checks > 3) throw std::runtime_error("cancelled");
        };
        try {
            HttpConnection::connect(r, true).saveToBuffer();
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cancelled") << path;
        }
    }

    // Without a caller to stop it, the low-speed time-out ends the request.
    const auto saved = HttpConnection::settings();
    HttpConnection::setSettings({saved.connectTimeoutSeconds, 1, saved.proxy});
    try {
        HttpConnection::connect(get(url("/stall")), true);
        ADD_FAILURE();
    } catch (const HttpConnection::network_error& e) {
        EXPECT_EQ(e.error(), inet_error::Timeout);
    }
    HttpConnection::setSettings(saved);
}

TEST_F(SiteTest, CredentialsInAddressesAreNeverLoggedOrShown) {
    const auto logPath = std::filesystem::path(::testing::TempDir()) / "net-credentials.log";
    std::filesystem::remove(logPath);
    const std::string savedLog = Logger::instance().path();
    Logger::instance().setPath(logPath.string());
    vendor::Fault notFound;
    notFound.status = 404;
    site.setFault("/secret", notFound);
    std::string message;
    try {
        HttpConnection::connect(get("https://alice:s3cr3tPW@localhost:" + std::to_string(site.port()) + "/secret"),
                                true);
    } catch (const std::exception& e) {
        message = e.what();
    }
    try {
        HttpConnection::connect(get("https://alice:s3cr3tPW@unknown-host.invalid/"), true);
    } catch (const std::exception& e) {
        message += e.what();
    }
    Logger::instance().setPath(savedLog);
    const std::string log = readHost(logPath);
    EXPECT_NE(log.find("HttpConnection::connect(url=https://***@localhost"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3tPW"), std::string::npos);
    EXPECT_EQ(log.find("alice"), std::string::npos);
    EXPECT_EQ(message.find("s3cr3tPW"), std::string::npos);
}

TEST(RedactUrlTest, Table) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://u:p@host/path", "https://***@host/path"},
        {"https://u@host", "https://***@host"},
        {"https://host/a@b", "https://host/a@b"},
        {"https://host/?q=a@b", "https://host/?q=a@b"},
        {"http://a:b@c:d@host:8/x", "http://***@host:8/x"},
        {"https://host", "https://host"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::redactUrl(c.url), c.shown) << c.url;
}

}  // namespace
