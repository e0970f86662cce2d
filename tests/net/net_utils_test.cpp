#include <gtest/gtest.h>

#include "net/hosts_file.h"
#include "net/net_utils.h"
#include "net_test_support.h"

namespace {

using nettest::SiteTest;

TEST(NetUtilsTest, AllowedDomainTable) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://kova.com/x", true},
        {"https://www.kova.com/x", true},
        {"http://download.KOVA.com:8080/x", true},
        {"https://sdlc.corvid.com", true},
        {"https://a.b.kova.net/", true},
        {"https://www.kova.com./x", true},
        {"https://evilkova.com/x", false},     // look-alike, no dot boundary
        {"https://kova.com.evil.org/x", false},
        {"https://notcorvid.com/", false},
        {"https://kova.com@evil.org/", false},  // the host is evil.org
        {"https://evil.org/kova.com", false},
        {"https://evil.org/?h=www.kova.com", false},
        {"https://evil.org\\@www.kova.com/", false},  // backslashes are read two ways
        {"https://www.kova.com\\@evil.org/", false},  // the transfer would go to evil.org
        {"https://www.kova.com\\x", false},
        {"ftp://www.kova.com/x", false},
        {"file:///kova.com", false},
        {"www.kova.com", false},
        {"", false},
        {"https://[::1]/kova.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(NetUtils::isAllowedUrl(c.url), c.allowed) << c.url;
}

TEST(NetUtilsTest, ToFileUrl) {
    EXPECT_EQ(NetUtils::toFileUrl("C:\\Users\\me\\page.html"), "file:///C:/Users/me/page.html");
    EXPECT_EQ(NetUtils::toFileUrl(""), "file:///");
}

TEST_F(SiteTest, ReachabilityTable) {
    vendor::VendorSite::Options proxyOptions;
    proxyOptions.mode = vendor::VendorSite::Mode::Proxy407;
    vendor::VendorSite proxy(proxyOptions);
    proxy.start();
    site.addFile("/ok", "ok");
    for (int status : {400, 404, 407, 500, 503}) {
        vendor::Fault f;
        f.status = status;
        site.setFault("/s" + std::to_string(status), f);
    }
    // A port that refuses: a site that was started and stopped.
    vendor::VendorSite closed(tlsOptions());
    closed.start();
    const std::string refused = closed.baseUrl() + "/ok";
    closed.stop();

    const struct {
        std::string url;
        bool viaProxy;
        int result;
    } cases[] = {
        {url("/ok"), false, 0},
        {url("/ok", "download.kova.com"), false, 0},
        {url("/s407"), false, 1},
        {url("/ok", "update.kova.com"), true, 1},  // the proxy refuses CONNECT with 407
        {url("/s404"), false, 2},
        {url("/s400"), false, 2},
        {url("/missing"), false, 2},
        {refused, false, 3},
        {"gopher://localhost/", false, 3},
        {url("/s500"), false, 4},
        {url("/s503"), false, 4},
    };
    const auto saved = HttpConnection::settings();
    const nettest::LogCapture log("net-reachability.log");
    for (const auto& c : cases) {
        if (c.viaProxy) HttpConnection::setSettings({saved.connectTimeoutSeconds, saved.lowSpeedTimeSeconds,
                                                     "127.0.0.1:" + std::to_string(proxy.port())});
        EXPECT_EQ(NetUtils::isResourceReachable(c.url), c.result) << c.url;
        HttpConnection::setSettings(saved);
    }
    EXPECT_NE(log.text().find("Resource is unreachable: NotFound"), std::string::npos) << log.text();
    ASSERT_EQ(proxy.requestCount("CONNECT"), 1u);
    EXPECT_TRUE(proxy.requests()[0].target.starts_with("update.kova.com:")) << proxy.requests()[0].target;
}

TEST_F(SiteTest, ConnectionProbe) {
    vendor::VendorSite::Options plainOptions;
    plainOptions.mode = vendor::VendorSite::Mode::Plain;
    vendor::VendorSite plain(plainOptions);
    plain.start();
    plain.addFile("/", "home");
    EXPECT_TRUE(NetUtils::isConnected(plain.baseUrl("www.kova.com") + "/"));
    vendor::Fault proxyAuth;
    proxyAuth.status = 407;
    plain.setFault("/", proxyAuth);
    EXPECT_TRUE(NetUtils::isConnected(plain.baseUrl() + "/"));
    vendor::Fault broken;
    broken.status = 502;
    plain.setFault("/", broken);
    EXPECT_FALSE(NetUtils::isConnected(plain.baseUrl() + "/"));
    plain.stop();
    EXPECT_FALSE(NetUtils::isConnected(plain.baseUrl() + "/"));
}

TEST(HostsFileTest, ParsesTheStandardFormat) {
    const auto entries = net::parseHosts(
        "# comment line\r\n"
        "127.0.0.1   localhost loopback # trailing comment\r\n"
        "\t10.0.0.2\tUpdate.Kova.COM\n"
        "10.0.0.3 update.kova.com\n"     // the first line naming a host wins
        "::1 ip6-localhost\n"
        "999.1.1.1 bad-address\n"
        "010.0.0.1 octal-address\n"    // addresses the resolver would refuse,
        "1:2:3 short-ip6\n"            // failing every request with them
        "2001:db8::7 ip6-name\n"
        "not-an-address name\n"
        "10.0.0.4\n"
        "10.0.0.5 bad/name good-name");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : entries) got.emplace_back(e.name, e.address);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"localhost", "127.0.0.1"},   {"loopback", "127.0.0.1"}, {"update.kova.com", "10.0.0.2"},
        {"ip6-localhost", "::1"},     {"ip6-name", "2001:db8::7"}, {"good-name", "10.0.0.5"},
    };
    EXPECT_EQ(got, expected);
}

TEST(HostsFileTest, EntriesAreBounded) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "10.0.0.1 host" + std::to_string(i) + "\n";
    EXPECT_EQ(net::parseHosts(text).size(), net::kMaxHostEntries);
}

}  // namespace
