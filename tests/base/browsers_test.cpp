// Browsers of the machine: the default and the installed ones, reading the
// restart flags, and the restart that closes and reopens a browser. The
// fixture browsers are shell scripts inside the test machine that record
// their arguments.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/browsers.h"
#include "base/errors.h"
#include "base/executor.h"
#include "base/registry.h"
#include "machine/registry_store.h"
#include "process_test_support.h"

namespace {

namespace fs = std::filesystem;
using proctest::EnvScope;
using proctest::LogCapture;
using proctest::RecordDir;

// The installer is a 32-bit program in these tests, as the build makes it.
class As32BitInstaller {
public:
    As32BitInstaller() : was_(machine::processIs32Bit()) { machine::setProcessIs32Bit(true); }
    ~As32BitInstaller() { machine::setProcessIs32Bit(was_); }

private:
    bool was_;
};

void deleteTree(std::uint32_t view, const char* path) {
    const Registry hklm = Registry::localMachine(view);
    if (Registry::keyExists(hklm, path)) {
        hklm.deleteSubkey(path, true);
    }
}

struct InstalledCase {
    std::vector<std::string> subkeys64;
    std::vector<std::string> subkeys32;
    int id;
    bool use32;
    bool expected;
    const char* why;
};

TEST(BrowsersTest, IsInstalledReadsTheClientsKeyOfTheView) {
    const char* clients = "Software\\Clients\\StartMenuInternet";
    const std::vector<InstalledCase> cases = {
        {{"IEXPLORE.EXE"}, {}, browsers::kInternetExplorer, false, true, "IE"},
        {{"iexplore.exe"}, {}, browsers::kInternetExplorer, false, true, "names ignore case"},
        {{"IEXPLORE.EXE"}, {}, browsers::kFirefox, false, false, "only IE"},
        {{"FIREFOX.EXE"}, {}, browsers::kFirefox, false, true, "Firefox"},
        {{"gOOGLE cHROME.ABC123"}, {}, browsers::kChrome, false, true, "Chrome: prefix in any case, more text"},
        {{"Google Chrome"}, {}, browsers::kChrome, false, true, "Chrome: the bare name"},
        {{"Google Chrom", "Chrome", "My Google Chrome"}, {}, browsers::kChrome, false, false,
         "no name starts with it"},
        {{}, {"FIREFOX.EXE"}, browsers::kFirefox, false, false, "only in the 32-bit view"},
        {{}, {"FIREFOX.EXE"}, browsers::kFirefox, true, true, "asked in the 32-bit view"},
        {{}, {}, browsers::kInternetExplorer, false, false, "no clients key"},
    };
    for (const auto& c : cases) {
        deleteTree(KEY_WOW64_64KEY, clients);
        deleteTree(KEY_WOW64_32KEY, clients);
        for (const auto& k : c.subkeys64) {
            Registry::create(Registry::localMachine(KEY_WOW64_64KEY), std::string(clients) + "\\" + k);
        }
        for (const auto& k : c.subkeys32) {
            Registry::create(Registry::localMachine(KEY_WOW64_32KEY), std::string(clients) + "\\" + k);
        }
        EXPECT_EQ(browsers::isInstalled(c.id, c.use32), c.expected) << c.why;
    }
    Registry::create(Registry::localMachine(KEY_WOW64_64KEY), std::string(clients) + "\\IEXPLORE.EXE");
    LogCapture log("unexpected");
    EXPECT_FALSE(browsers::isInstalled(5, false));
    EXPECT_NE(log.text().find("unexpected browserId' caught"), std::string::npos) << log.text();
    deleteTree(KEY_WOW64_64KEY, clients);
    deleteTree(KEY_WOW64_32KEY, clients);
}

// Test cases of one program share its machine and may run at once: each
// uses keys, names and programs of its own.

TEST(BrowsersTest, StringValuesAreReadWholeWhateverTheirLength) {
    As32BitInstaller bits;
    const char* keyPath = "SOFTWARE\\KovaSoftFlags";
    const Registry key = Registry::create(Registry::localMachine(), keyPath);
    const std::string longText(5000, 'x');
    key.setString("IERESTART", longText);
    key.setString("FIREFOXRESTART", "");
    key.setDword("NUMBER", 1);
    LogCapture log("flags");
    std::string value = "old";
    EXPECT_TRUE(GetRegValueOfStringType("IERESTART", &value, keyPath));
    EXPECT_EQ(value, longText);
    EXPECT_TRUE(GetRegValueOfStringType("FIREFOXRESTART", &value, keyPath));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(GetRegValueOfStringType("IERESTART", nullptr, keyPath));
    EXPECT_FALSE(GetRegValueOfStringType("NUMBER", &value, keyPath));
    EXPECT_FALSE(GetRegValueOfStringType("MISSING", &value, keyPath));
    EXPECT_FALSE(GetRegValueOfStringType("X", &value, "SOFTWARE\\NoSuchKey"));
    const std::string text = log.text();
    EXPECT_NE(text.find("ERROR: Error Opening RegKey at 64 bit loaction: 0"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: Registry Value not of type REG_SZ: 0"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: Registry Value not found: 2"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: Error Opening RegKey at 32 or 64 bit loaction: 2"), std::string::npos) << text;
    deleteTree(0, keyPath);
}

TEST(BrowsersTest, DeleteRestartFlagRemovesOnlyThatValue) {
    As32BitInstaller bits;
    const Registry key = Registry::create(Registry::localMachine(), "SOFTWARE\\KovaSoft");
    key.setString("TESTRESTART", "1");
    key.setString("TESTKEEP", "1");
    deleteRestartFlag("TESTRESTART");
    EXPECT_FALSE(key.exists("TESTRESTART"));
    EXPECT_TRUE(key.exists("TESTKEEP"));
    deleteRestartFlag("NEVER-SET");  // nothing to report
    key.deleteValue("TESTKEEP");
}

// Fixture browsers running as the desktop user.
class BrowserRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the fixture browsers run as another account only when run as root";
        }
        browsers::setCloseWaits(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000));
    }
    void TearDown() override {
        browsers::setCloseWaits(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000));
        for (int pid : started_) {
            ::kill(pid, SIGKILL);
        }
    }

    // A browser script: with "--running TAG" it records its process id and
    // stays until asked to close (or, with "--stubborn TAG", ignores that);
    // otherwise it records its arguments.
    fs::path writeBrowser(const std::string& windowsPath, const std::string& name) {
        const std::string r = rec_.path().string();
        return proctest::writeScript(
            windowsPath,
            "case \"$1\" in\n"
            "--running|--stubborn)\n"
            "  tag=$2\n"
            "  if [ \"$1\" = --stubborn ]; then trap '' TERM; else trap 'echo closed > " + r +
                "/$tag.closed; exit 0' TERM; fi\n"
            "  " + proctest::recordCommand(r + "/$tag.pid", "echo $$") +
            "  while :; do sleep 1 & wait $!; done ;;\n"
            "*)\n"
            "  " + proctest::recordCommand(r + "/" + name + ".launched", "printf '%s\\n' \"$@\"") +
            ";;\n"
            "esac\n");
    }

    // Starts a fixture browser as the desktop user and returns its id.
    int startRunning(const std::string& windowsPath, const std::string& mode, const std::string& tag) {
        EXPECT_EQ(Executor::ExecProcessAsDesktopUser(windowsPath, mode + " " + tag), 0u);
        const fs::path pidFile = rec_.path() / (tag + ".pid");
        if (!proctest::waitForFile(pidFile)) {
            ADD_FAILURE() << "no " << tag << " started";
            return -1;
        }
        const int pid = std::stoi(proctest::slurp(pidFile));
        started_.push_back(pid);
        return pid;
    }

    EnvScope sudo_{"SUDO_UID", "65534"};
    EnvScope sudoGid_{"SUDO_GID", "65534"};
    As32BitInstaller bits_;
    RecordDir rec_;
    std::vector<int> started_;
};

TEST_F(BrowserRestartTest, FirefoxFlagAloneRestartsFirefoxOnly) {
    const std::string firefox = "C:\\Program Files (x86)\\Mozilla Firefox\\firefox.exe";
    const std::string ie = "C:\\Program Files (x86)\\Internet Explorer\\iexplore.exe";
    writeBrowser(firefox, "firefox");
    writeBrowser(ie, "iexplore");
    const Registry hklm = Registry::localMachine();  // the 32-bit view of this installer
    Registry::create(hklm, "SOFTWARE\\Mozilla\\Mozilla Firefox").setString("CurrentVersion", "115.0 (x86 en-US)");
    Registry::create(hklm, "SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0 (x86 en-US)\\Main")
        .setString("Install Directory", "C:\\Program Files (x86)\\Mozilla Firefox");
    Registry::create(hklm, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE")
        .setString("", ie);
    const Registry kovaSoft = Registry::create(hklm, "SOFTWARE\\KovaSoft");
    kovaSoft.setString("FIREFOXRESTART", "1");
    if (kovaSoft.exists("IERESTART")) kovaSoft.deleteValue("IERESTART");

    // Firefox copies: the desktop user's inside the machine (closed), one
    // of root's inside the machine and one of the user's outside it (both
    // left alone); Internet Explorer is not touched.
    const int userFirefox = startRunning(firefox, "--running", "user-firefox");
    const int userIe = startRunning(ie, "--running", "user-ie");
    const fs::path outsideDir = rec_.path() / "outside";
    fs::create_directories(outsideDir);
    const fs::path outside = outsideDir / "firefox.exe";
    fs::copy_file(machine::Machine::current().hostPath(firefox), outside);
    {
        // Run from outside the machine as the desktop user: a shortcut to a
        // host path needs a machine path, so start it through a tiny
        // wrapper inside the machine that runs it.
        proctest::writeScript("C:\\Tools\\outside.exe", "exec " + outside.string() + " \"$@\"\n");
        startRunning("C:\\Tools\\outside.exe", "--running", "outside-firefox");
    }
    EXPECT_EQ(Executor::ExecProcess(firefox, "--running root-firefox"), 0u);
    ASSERT_TRUE(proctest::waitForFile(rec_.path() / "root-firefox.pid"));
    const int rootFirefox = std::stoi(proctest::slurp(rec_.path() / "root-firefox.pid"));
    started_.push_back(rootFirefox);
    const int outsideFirefox = std::stoi(proctest::slurp(rec_.path() / "outside-firefox.pid"));
    EXPECT_EQ(browsers::programOfProcess(userFirefox),
              fs::canonical(machine::Machine::current().hostPath(firefox)).string());

    LogCapture log("restart");
    EXPECT_TRUE(BrowserRestart());
    EXPECT_FALSE(kovaSoft.exists("FIREFOXRESTART"));
    // Asked to close, and it did.
    EXPECT_TRUE(fs::exists(rec_.path() / "user-firefox.closed"));
    EXPECT_TRUE(proctest::waitForEnd(userFirefox));
    // Reopened on the verification page, the address one argument.
    ASSERT_TRUE(proctest::waitForFile(rec_.path() / "firefox.launched"));
    EXPECT_EQ(proctest::slurp(rec_.path() / "firefox.launched"), "-new-window\n" + browsers::verifyPageUrl() + "\n");
    EXPECT_NE(browsers::verifyPageUrl().find("/verify9/?src=install"), std::string::npos);
    // Nothing else was touched or started.
    EXPECT_FALSE(proctest::ended(userIe));
    EXPECT_FALSE(proctest::ended(rootFirefox));
    EXPECT_FALSE(proctest::ended(outsideFirefox));
    EXPECT_FALSE(fs::exists(rec_.path() / "iexplore.launched"));
    const std::string text = log.text();
    EXPECT_NE(text.find("INFO: The Firefox browser will be closed"), std::string::npos) << text;
    EXPECT_NE(text.find("INFO: The Firefox browser will be restarted"), std::string::npos) << text;
    EXPECT_EQ(text.find("The IE browser"), std::string::npos) << text;

    // No flag: nothing happens.
    EXPECT_FALSE(BrowserRestart());
}

TEST_F(BrowserRestartTest, ABrowserIgnoringTheCloseRequestIsKilledAfterTheWait) {
    const std::string stubborn = "C:\\Stubborn\\stubborn.exe";
    writeBrowser(stubborn, "stubborn");
    const int pid = startRunning(stubborn, "--stubborn", "stubborn");
    browsers::setCloseWaits(std::chrono::milliseconds(200), std::chrono::milliseconds(5000));
    LogCapture log("kill");
    CloseProcessesByName("STUBBORN.EXE", true);  // names ignore case
    EXPECT_TRUE(proctest::ended(pid));
    EXPECT_FALSE(fs::exists(rec_.path() / "stubborn.closed"));
    const std::string text = log.text();
    EXPECT_NE(text.find("asking process " + std::to_string(pid)), std::string::npos) << text;
    EXPECT_NE(text.find("did not close; terminating it"), std::string::npos) << text;
}

TEST_F(BrowserRestartTest, TheDefaultBrowserOpensAnAddressAsOneArgument) {
    deleteTree(KEY_WOW64_64KEY, "SOFTWARE\\Classes\\.html");
    EXPECT_THROW(
        {
            try {
                browsers::getDefaultBrowserPath();
            } catch (const SysError& e) {
                EXPECT_NE(std::string(e.what()).find("cannot find the default browser"), std::string::npos);
                EXPECT_EQ(e.code(), 1155u);
                throw;
            }
        },
        SysError);
    EXPECT_FALSE(browsers::launchDefault("https://www.kova.com/"));
    writeBrowser("C:\\Browsers\\default.exe", "default");
    const Registry classes = Registry::localMachine(KEY_WOW64_64KEY);
    // A registered program that is not there is no browser.
    Registry::create(classes, "SOFTWARE\\Classes\\.html").setString("", "GoneHTML");
    Registry::create(classes, "SOFTWARE\\Classes\\GoneHTML\\shell\\open\\command")
        .setString("", "C:\\Browsers\\gone.exe %1");
    EXPECT_THROW(browsers::getDefaultBrowserPath(), SysError);
    Registry::create(classes, "SOFTWARE\\Classes\\.html").setString("", "DefaultHTML");
    Registry::create(classes, "SOFTWARE\\Classes\\DefaultHTML\\shell\\open\\command")
        .setString("", "\"C:\\Browsers\\default.exe\" -osint -url \"%1\"");
    EXPECT_EQ(browsers::getDefaultBrowserPath(), "C:\\Browsers\\default.exe");
    const std::string url = "https://www.kova.com/a b\" -private-window \"c\\\"";
    EXPECT_TRUE(browsers::launchDefault(url));
    ASSERT_TRUE(proctest::waitForFile(rec_.path() / "default.launched"));
    EXPECT_EQ(proctest::slurp(rec_.path() / "default.launched"), url + "\n");
    // An address that is a flag is refused.
    EXPECT_FALSE(browsers::launchDefault("-private-window"));
}

TEST_F(BrowserRestartTest, ChromeOpensAsTheDesktopUser) {
    const std::string r = rec_.path().string();
    proctest::writeScript("C:\\Chrome\\Application\\chrome.exe",
                          proctest::recordCommand(r + "/chrome", "{ id -u; printf '%s\\n' \"$@\"; }"));
    Registry::create(Registry::localMachine(),
                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe")
        .setString("path", "C:\\Chrome\\Application");
    EXPECT_TRUE(LaunchChrome());
    ASSERT_TRUE(proctest::waitForFile(rec_.path() / "chrome"));
    EXPECT_EQ(proctest::slurp(rec_.path() / "chrome"), "65534\n-new-window\n" + browsers::verifyPageUrl() + "\n");
}

}  // namespace
