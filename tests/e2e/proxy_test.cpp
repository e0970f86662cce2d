// Runs behind a proxy that asks for credentials: with them in the
// environment's proxy address a silent run installs and no credential
// lands in the log, a ping, the registry or a file; without them the run
// goes on without the sponsor offer and the downloads fail.

#include "e2e_support.h"

namespace e2e {
namespace {

constexpr char kUser[] = "corpuser5";
constexpr char kPassword[] = "Pr0xy-Pa55";

class ProxyTest : public InstallerTest {
protected:
    void SetUp() override {
        InstallerTest::SetUp();
        if (HasFatalFailure()) return;
        vendor::VendorSite::Options o;
        o.mode = vendor::VendorSite::Mode::Proxy407;
        o.proxyCredentials = std::string(kUser) + ":" + kPassword;
        proxy_ = std::make_unique<vendor::VendorSite>(o);
        proxy_->start();
    }
    void TearDown() override {
        if (proxy_) proxy_->stop();
        InstallerTest::TearDown();
    }
    void useProxy(const std::string& userInfo) {
        const std::string address = "http://" + userInfo + "127.0.0.1:" + std::to_string(proxy_->port());
        extraEnv_ = {"https_proxy=" + address, "http_proxy=" + address, "no_proxy=", "NO_PROXY="};
    }
    // Every file of the machine that holds `text`.
    std::vector<std::string> filesHolding(const std::string& text) {
        std::vector<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(machine_)) {
            if (e.is_regular_file() && readFile(e.path()).find(text) != std::string::npos) {
                found.push_back(e.path().string());
            }
        }
        return found;
    }

    std::unique_ptr<vendor::VendorSite> proxy_;
};

TEST_F(ProxyTest, SilentRunWithCredentialsInTheProxyAddressInstalls) {
    useProxy(std::string(kUser) + ":" + kPassword + "@");
    EXPECT_EQ(run({"/s"}), 0) << readFile(root_ / "kinstall.out");
    EXPECT_TRUE(runtimeInstalled()) << products();
    EXPECT_FALSE(workingFilesLeft());
    // Everything went through the proxy's tunnels.
    EXPECT_EQ(gets(kFullPackage), 1u);
    EXPECT_EQ(gets(kAuPackage), 1u);
    std::size_t tunnels = 0;
    for (const auto& r : proxy_->requests()) {
        if (r.method == "CONNECT" && !r.header("Proxy-Authorization").empty()) ++tunnels;
    }
    EXPECT_GE(tunnels, 3u);  // reachability, configuration, packages
    EXPECT_EQ(pings().size(), 1u);
    for (const auto& r : site_->requests()) {
        EXPECT_FALSE(r.hasHeader("Proxy-Authorization")) << r.target;
        EXPECT_FALSE(r.hasHeader("Authorization")) << r.target;
    }
    const std::string log = this->log();
    EXPECT_NE(log.find("Wrapper exit code: 0"), std::string::npos);
    for (const std::string& secret : {std::string(kPassword), std::string(kUser)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(readFile(root_ / "kinstall.out").find(secret), std::string::npos) << secret;
        for (const auto& ping : pings()) EXPECT_EQ(ping.find(secret), std::string::npos) << secret;
        EXPECT_EQ(filesHolding(secret), std::vector<std::string>{}) << secret;
    }
}

TEST_F(ProxyTest, SilentRunWithoutCredentialsGoesOnAndTheDownloadsFail) {
    useProxy("");
    EXPECT_EQ(run({"/s"}), -62) << readFile(root_ / "kinstall.out");
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
    const std::string log = this->log();
    EXPECT_NE(log.find("Resource is unreachable: ProxyAuthRequired"), std::string::npos) << log;
    // Nothing got past the proxy.
    EXPECT_EQ(gets(kFullPackage), 0u);
    EXPECT_GE(proxy_->requestCount("CONNECT"), 2u);
}

}  // namespace
}  // namespace e2e
