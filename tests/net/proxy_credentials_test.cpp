// Credentials for a proxy that answers 407: given in memory or carried by
// the environment's proxy address, they reach the proxy only and never the
// log or the server behind it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "net/net_utils.h"
#include "net_test_support.h"

namespace {

using nettest::SiteTest;

constexpr char kUser[] = "proxyuser7";
constexpr char kPassword[] = "pw-Zq9:x@y";

// Sets an environment variable until the object goes.
class EnvScope {
public:
    EnvScope(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvScope() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class ProxyCredentialsTest : public SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        vendor::VendorSite::Options o;
        o.mode = vendor::VendorSite::Mode::Proxy407;
        o.proxyCredentials = std::string(kUser) + ":" + kPassword;
        proxy_ = std::make_unique<vendor::VendorSite>(o);
        proxy_->start();
        vendor::VendorSite::Options p;
        p.mode = vendor::VendorSite::Mode::Plain;
        plain_ = std::make_unique<vendor::VendorSite>(p);
        plain_->start();
        site.addFile("/ok", "over tls");
        plain_->addFile("/ok", "in the clear");
        saved_ = HttpConnection::settings();
    }
    void TearDown() override {
        HttpConnection::setSettings(saved_);
        HttpConnection::clearProxyCredentials();
    }
    std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(proxy_->port()); }
    void useProxy() {
        HttpConnection::setSettings({saved_.connectTimeoutSeconds, saved_.lowSpeedTimeSeconds, proxyAddress()});
    }
    // The body, or "status N" when it is not 200.
    static std::string fetch(const std::string& url) {
        HttpConnection::Request request;
        request.url = url;
        request.allowHttp = true;
        auto response = HttpConnection::connect(request, false);
        if (response.status() != 200) return "status " + std::to_string(response.status());
        return response.saveToBuffer();
    }
    void expectNoCredentialsBehindTheProxy() {
        for (const auto* server : {&site, plain_.get()}) {
            for (const auto& r : server->requests()) {
                EXPECT_FALSE(r.hasHeader("Proxy-Authorization")) << r.target;
                EXPECT_FALSE(r.hasHeader("Authorization")) << r.target;
            }
        }
    }

    std::unique_ptr<vendor::VendorSite> proxy_, plain_;
    HttpConnection::Settings saved_{};
};

TEST_F(ProxyCredentialsTest, GivenCredentialsOpenTheProxyAndStayOutOfTheLog) {
    const nettest::LogCapture log("net-proxy-credentials.log");
    useProxy();
    const std::string tls = url("/ok", "download.kova.com");
    const std::string clear = plain_->baseUrl("www.kova.com") + "/ok";
    const struct {
        const char* user;
        const char* password;
        std::string tls;
        std::string clear;
        int reachable;
    } cases[] = {
        {nullptr, nullptr, "status 407", "status 407", NetUtils::ProxyAuthRequired},
        {kUser, "wrong", "status 407", "status 407", NetUtils::ProxyAuthRequired},
        {kUser, kPassword, "over tls", "in the clear", NetUtils::Reachable},
        {nullptr, nullptr, "status 407", "status 407", NetUtils::ProxyAuthRequired},  // cleared again
    };
    for (const auto& c : cases) {
        if (c.user != nullptr) {
            HttpConnection::setProxyCredentials(c.user, c.password);
        } else {
            HttpConnection::clearProxyCredentials();
        }
        EXPECT_EQ(HttpConnection::hasProxyCredentials(), c.user != nullptr);
        EXPECT_EQ(fetch(tls), c.tls) << (c.password ? c.password : "none");
        EXPECT_EQ(fetch(clear), c.clear) << (c.password ? c.password : "none");
        EXPECT_EQ(NetUtils::isResourceReachable(tls), c.reachable);
    }
    // The tunnel was asked for by name, and only the proxy saw credentials.
    EXPECT_GE(proxy_->requestCount("CONNECT"), 4u);
    EXPECT_GE(site.requestCount("GET", "/ok"), 1u);
    EXPECT_EQ(plain_->requestCount("GET", "/ok"), 1u);
    expectNoCredentialsBehindTheProxy();
    const std::string text = log.text();
    EXPECT_NE(text.find("HttpConnection::connect(url="), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kUser), std::string::npos) << text;
}

TEST_F(ProxyCredentialsTest, AnEnvironmentProxyAddressCarriesItsOwn) {
    const nettest::LogCapture log("net-proxy-environment.log");
    // Percent-encoded as an address must carry ':' and '@'.
    const std::string address = "http://" + std::string(kUser) + ":pw-Zq9%3Ax%40y@" + proxyAddress();
    const EnvScope https("https_proxy", address);
    const EnvScope http("http_proxy", address);
    const EnvScope noProxy("no_proxy", "");
    const EnvScope noProxyUpper("NO_PROXY", "");
    EXPECT_EQ(fetch(url("/ok", "download.kova.com")), "over tls");
    EXPECT_EQ(fetch(plain_->baseUrl("www.kova.com") + "/ok"), "in the clear");
    EXPECT_EQ(NetUtils::isResourceReachable(url("/ok", "download.kova.com")), NetUtils::Reachable);
    // Credentials given in memory take the place of the address's.
    HttpConnection::setProxyCredentials(kUser, "wrong");
    EXPECT_EQ(NetUtils::isResourceReachable(url("/ok", "download.kova.com")), NetUtils::ProxyAuthRequired);
    HttpConnection::clearProxyCredentials();
    {
        // A proxy that cannot be reached: the failure is logged, the
        // address's user information is not.
        const EnvScope broken("https_proxy", "http://" + std::string(kUser) + ":pw-Zq9%3Ax%40y@127.0.0.1:1");
        EXPECT_EQ(NetUtils::isResourceReachable(url("/ok", "download.kova.com")), NetUtils::RequestFailed);
    }
    expectNoCredentialsBehindTheProxy();
    const std::string text = log.text();
    EXPECT_NE(text.find("Resource is unreachable"), std::string::npos) << text;
    for (const char* secret : {"pw-Zq9", kUser}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(RedactTextTest, UserInformationOfAnyAddressIsHidden) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"Unsupported proxy scheme for 'socks9://u:p@host:1'", "Unsupported proxy scheme for 'socks9://***@host:1'"},
        {"proxy u:p@host:8080 refused", "proxy ***@host:8080 refused"},
        {"http://a:b@h/x and https://c@d/y", "http://***@h/x and https://***@d/y"},
        {"no address here", "no address here"},
        {"https://host/path@not-user", "https://host/path@not-user"},
        {"@start", "@start"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::redactText(c.text), c.shown) << c.text;
}

}  // namespace
