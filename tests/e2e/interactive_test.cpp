// Interactive runs in real windows, driven with key events as a person
// would: cancelling on the welcome page and in the download window.

#include <thread>

#include "e2e_support.h"

namespace e2e {
namespace {

bool xdotool(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string command = "xdotool";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) text += buf;
    const int status = ::pclose(pipe);
    if (out != nullptr) *out = text;
    return status == 0;
}

class InteractiveTest : public InstallerTest {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
        if (!xdotool({"version"})) GTEST_SKIP() << "xdotool is not available";
        InstallerTest::SetUp();
    }

    // A visible window with this exact title other than `except`, waited
    // for; empty (and the visible windows reported) when none comes.
    std::string window(const std::string& title, const std::string& except = {}) {
        for (int i = 0; i < 600; ++i) {
            std::string ids;
            if (xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}, &ids)) {
                std::istringstream in(ids);
                for (std::string id; in >> id;) {
                    if (id != except) return id;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string all;
        xdotool({"search", "--onlyvisible", "--name", "."}, &all);
        std::istringstream in(all);
        std::string names;
        for (std::string id; in >> id;) {
            std::string name;
            xdotool({"getwindowname", id}, &name);
            names += name;
        }
        ADD_FAILURE() << "no window \"" << title << "\"; visible: " << names;
        return {};
    }
    // The same without waiting long or reporting.
    std::string quietWindow(const std::string& title) {
        for (int i = 0; i < 10; ++i) {
            std::string ids;
            if (xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}, &ids) && !ids.empty()) {
                return ids.substr(0, ids.find('\n'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }
    bool press(const std::string& id, const std::string& key) {
        return !id.empty() && xdotool({"windowfocus", "--sync", id}) && xdotool({"key", "--clearmodifiers", key});
    }
};

TEST_F(InteractiveTest, CancelOnTheWelcomePageInstallsNothingAndSendsNoPing) {
    auto installer = start({}, true);
    const std::string welcome = window("Kova Setup");
    ASSERT_FALSE(welcome.empty());
    ASSERT_TRUE(press(welcome, "Escape"));
    // "Are you sure ...?" asks in a box of the same caption; Yes ends the run.
    const std::string box = window("Kova Setup", welcome);
    ASSERT_FALSE(box.empty());
    ASSERT_TRUE(press(box, "alt+y"));
    EXPECT_EQ(installer->wait(), 0);
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_TRUE(pings().empty());
    EXPECT_NE(log().find("The user cancelled from Welcome dialog."), std::string::npos);
}

TEST_F(InteractiveTest, ProxyCredentialsAreAskedForAndOpenTheProxy) {
    const std::string user = "corpuser5", password = "Pr0xy-Pa55";
    vendor::VendorSite::Options o;
    o.mode = vendor::VendorSite::Mode::Proxy407;
    o.proxyCredentials = user + ":" + password;
    vendor::VendorSite proxy(o);
    proxy.start();
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    extraEnv_ = {"https_proxy=" + address, "http_proxy=" + address, "no_proxy=", "NO_PROXY="};
    auto installer = start({}, true);
    const std::string dialog = window("Proxy Authentication");
    ASSERT_FALSE(dialog.empty());
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", dialog}));
    ASSERT_TRUE(xdotool({"type", "--delay", "5", user}));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Tab"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "5", password}));
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Return"}));
    // Reachable now: the run goes on to the welcome page.
    const std::string welcome = window("Kova Setup");
    ASSERT_FALSE(welcome.empty());
    ASSERT_TRUE(press(welcome, "Escape"));
    const std::string box = window("Kova Setup", welcome);
    ASSERT_FALSE(box.empty());
    ASSERT_TRUE(press(box, "alt+y"));
    EXPECT_EQ(installer->wait(), 0);
    proxy.stop();
    std::size_t authorised = 0;
    for (const auto& r : proxy.requests()) {
        if (r.method == "CONNECT" && !r.header("Proxy-Authorization").empty()) ++authorised;
    }
    EXPECT_GE(authorised, 1u);
    const std::string log = this->log();
    EXPECT_NE(log.find("Proxy credentials given"), std::string::npos) << log;
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(user), std::string::npos);
}

TEST_F(InteractiveTest, CancelInTheProxyCredentialsDialogGoesOnWithoutThem) {
    vendor::VendorSite::Options o;
    o.mode = vendor::VendorSite::Mode::Proxy407;
    o.proxyCredentials = "corpuser5:Pr0xy-Pa55";
    vendor::VendorSite proxy(o);
    proxy.start();
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    extraEnv_ = {"https_proxy=" + address, "http_proxy=" + address, "no_proxy=", "NO_PROXY="};
    auto installer = start({}, true);
    const std::string dialog = window("Proxy Authentication");
    ASSERT_FALSE(dialog.empty());
    ASSERT_TRUE(press(dialog, "Escape"));
    // As without the dialog: the run goes on to the welcome page.
    const std::string welcome = window("Kova Setup");
    ASSERT_FALSE(welcome.empty());
    ASSERT_TRUE(press(welcome, "Escape"));
    const std::string box = window("Kova Setup", welcome);
    ASSERT_FALSE(box.empty());
    ASSERT_TRUE(press(box, "alt+y"));
    EXPECT_EQ(installer->wait(), 0);
    proxy.stop();
    for (const auto& r : proxy.requests()) EXPECT_TRUE(r.header("Proxy-Authorization").empty()) << r.target;
    EXPECT_EQ(log().find("Proxy credentials given"), std::string::npos);
    EXPECT_EQ(gets(kFullPackage), 0u);
}

TEST_F(InteractiveTest, CancelInTheDownloadWindow) {
    vendor::Fault hold;
    hold.hold = true;
    hold.method = "GET";
    site_->setFault(kFullPackage, hold);
    auto installer = start({}, true);
    const std::string welcome = window("Kova Setup");
    ASSERT_FALSE(welcome.empty());
    ASSERT_TRUE(site_->waitForHeld(1));
    // Install has the page's focus once the page is ready for keys.
    std::string download;
    for (int i = 0; i < 20 && download.empty(); ++i) {
        press(welcome, "Return");
        download = quietWindow("Downloading Kova Installer");
    }
    if (download.empty()) download = window("Downloading Kova Installer");
    ASSERT_FALSE(download.empty());
    ASSERT_TRUE(press(download, "Escape"));
    EXPECT_EQ(installer->wait(), -65);
    site_->clearFault(kFullPackage);
    site_->releaseHeld();
    EXPECT_FALSE(runtimeInstalled());
    EXPECT_FALSE(workingFilesLeft());
    EXPECT_NE(log().find("Download Cancelled by User"), std::string::npos);
}

TEST_F(InteractiveTest, InstallThroughThePagesToTheCompletionPage) {
    auto installer = start({"NO_VERIFY=1"}, true);
    const std::string welcome = window("Kova Setup");
    ASSERT_FALSE(welcome.empty());
    std::string complete;
    // Once Install is taken the welcome page is gone and the presses miss.
    for (int i = 0; i < 20 && complete.empty(); ++i) {
        press(welcome, "Return");
        complete = quietWindow("Kova Setup - Complete");
    }
    if (complete.empty()) complete = window("Kova Setup - Complete");
    ASSERT_FALSE(complete.empty());
    EXPECT_TRUE(runtimeInstalled());
    ASSERT_TRUE(press(complete, "Return"));
    EXPECT_EQ(installer->wait(), 0);
    EXPECT_NE(this->log().find("Wrapper exit code: 0"), std::string::npos);
    const auto sent = pings();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(elements(sent[0])["products"], ";krt|0~32bit");
}

TEST_F(InteractiveTest, SponsorOfferAndDeploymentThroughTheCheckedLibrary) {
    addSponsorToWorld();
    // The stand-in library answers offer 3 and records its calls here.
    const fs::path state = root_ / "sponsor-state";
    fs::create_directories(state);
    std::ofstream(state / "kova_sp.state") << "offer=3\n";
    extraEnv_.push_back("KOVA_PARTNER_STATE_DIR=" + state.string());
    auto installer = start({"NO_VERIFY=1", "SPONSORPREF=games"}, true);
    const std::string welcome = window("Kova Setup");
    ASSERT_FALSE(welcome.empty());
    std::string complete;
    for (int i = 0; i < 20 && complete.empty(); ++i) {
        press(welcome, "Return");
        complete = quietWindow("Kova Setup - Complete");
    }
    if (complete.empty()) complete = window("Kova Setup - Complete");
    ASSERT_FALSE(complete.empty());
    ASSERT_TRUE(press(complete, "Return"));
    EXPECT_EQ(installer->wait(), 0);
    const std::string calls = readFile(state / "kova_sp.calls");
    EXPECT_NE(calls.find("GetSponsorOffer preference=games"), std::string::npos) << calls;
    EXPECT_NE(calls.find("DeploySponsor offer=3 value=https://sdlc.corvid.com:"), std::string::npos) << calls;
    const std::string log = this->log();
    EXPECT_NE(log.find("First call to kova_sp.dll returned: 3"), std::string::npos);
    EXPECT_EQ(log.find("Disabling SP"), std::string::npos);
}

TEST_F(InteractiveTest, TestHooksShowOnePageAndInstallNothing) {
    const struct {
        const char* hook;
        const char* title;
    } hooks[] = {{"TEST_WELCOME_DIALOG=1", "Kova Setup"}, {"TEST_SETUPERROR_DIALOG=1", "Kova Setup - Error"}};
    for (const auto& [hook, title] : hooks) {
        auto installer = start({hook}, true);
        const std::string page = window(title);
        ASSERT_FALSE(page.empty()) << hook;
        ASSERT_TRUE(press(page, "Escape")) << hook;
        EXPECT_EQ(installer->wait(), 0) << hook;
    }
    EXPECT_EQ(site_->requestCount(), 0u);
    EXPECT_FALSE(runtimeInstalled());
}

}  // namespace
}  // namespace e2e
