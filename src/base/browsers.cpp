#include "base/browsers.h"

#include <cctype>

#include "base/base_settings.h"
#include "base/command_line.h"
#include "base/errors.h"
#include "base/executor.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/registry.h"
#include "machine/registry_store.h"

namespace {

constexpr char kKovaSoftKey[] = "SOFTWARE\\KovaSoft";
constexpr char kIeRestart[] = "IERESTART";
constexpr char kFirefoxRestart[] = "FIREFOXRESTART";
constexpr char kIePathKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
constexpr char kChromePathKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
constexpr char kStartMenuInternet[] = "Software\\Clients\\StartMenuInternet";
constexpr unsigned long kNoAssociation = 1155;
// The largest version name read from the Firefox key.
constexpr std::size_t kMaxVersionName = 260;

bool installerIs32Bit() { return machine::processIs32Bit(); }

// A REG_SZ value's text: its returned size ends it, and a path ends at its
// first NUL as any reader of it would take it.
std::string textOf(const Registry::Value& v) {
    std::string s(v.data.begin(), v.data.end());
    if (const auto nul = s.find('\0'); nul != std::string::npos) {
        s.resize(nul);
    }
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// lstrcmpiA's order for the plain ASCII texts compared here.
int compareNoCase(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string openCommandOf(const Registry& classes, const std::string& progId) {
    const Registry command = Registry::open(classes, progId + "\\shell\\open\\command");
    return command.getString("");
}

}  // namespace

namespace browsers {

std::string verifyPageUrl() { return base::settings::kVerifyPageUrl; }

std::string getDefaultBrowserPath() {
    // The registry answers directly: no temporary page is needed to ask it.
    unsigned long code = kNoAssociation;
    try {
        const Registry classes = Registry::classesRoot();
        const std::string progId = Registry::open(classes, ".html").getString("");
        if (!progId.empty()) {
            const auto argv = cmdline::split(openCommandOf(classes, progId));
            if (!argv.empty() && !argv[0].empty()) {
                if (FileUtils::fileExists(argv[0])) {
                    return argv[0];
                }
                code = winerr::FileNotFound;
            }
        }
    } catch (const SysError& e) {
        code = e.code() == winerr::FileNotFound ? kNoAssociation : e.code();
    } catch (const std::exception&) {
        code = kNoAssociation;
    }
    KDS_THROW(SysError, SysError("cannot find the default browser", code, "System error"));
}

bool launchDefault(const std::string& url) {
    try {
        if (!url.empty() && url.front() == '-') {
            KDS_ERROR("launchDefault(" << url << ") refused: an address cannot begin with '-'");
            return false;
        }
        const std::string browser = getDefaultBrowserPath();
        if (Executor::ExecProcessAsDesktopUser(browser, cmdline::quoteArgument(url)) != 0) {
            KDS_ERROR("launchDefault(" << url << ") failed");
            return false;
        }
        return true;
    }
    KDS_CATCH_ALL_AND_LOG
    return false;
}

bool isInstalled(int browserId, bool use32BitView) {
    try {
        const Registry clients = Registry::open(
            Registry::localMachine(use32BitView ? KEY_WOW64_32KEY : KEY_WOW64_64KEY), kStartMenuInternet);
        switch (browserId) {
            case kInternetExplorer: Registry::open(clients, "IEXPLORE.EXE"); return true;
            case kFirefox: Registry::open(clients, "FIREFOX.EXE"); return true;
            case kChrome: {
                constexpr std::string_view chrome = "Google Chrome";
                for (const auto& name : clients.getSubkeyNames()) {
                    if (equalsNoCase(std::string_view(name).substr(0, chrome.size()), chrome)) {
                        return true;
                    }
                }
                return false;
            }
            default: KDS_THROW(std::logic_error, "unexpected browserId");
        }
    }
    KDS_CATCH_ALL_AND_LOG
    return false;
}

std::vector<RegisteredBrowser> registeredBrowsers(bool use32BitView) {
    std::vector<RegisteredBrowser> out;
    const Registry hklm = Registry::localMachine(use32BitView ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
    if (!Registry::keyExists(hklm, kStartMenuInternet)) {
        return out;
    }
    const Registry clients = Registry::open(hklm, kStartMenuInternet);
    for (const auto& key : clients.getSubkeyNames()) {
        RegisteredBrowser b;
        b.key = key;
        const Registry browser = Registry::open(clients, key);
        b.name = browser.getString("", "");
        if (Registry::keyExists(browser, "shell\\open\\command")) {
            b.command = Registry::open(browser, "shell\\open\\command").getString("", "");
        }
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace browsers

bool GetRegValueOfStringType(std::string_view name, std::string* value, std::string_view keyPath) {
    std::optional<Registry> key;
    unsigned long lastError = 0;
    if (!installerIs32Bit()) {
        try {
            key = Registry::open(Registry::localMachine(KEY_WOW64_64KEY), keyPath);
        } catch (const SysError& e) {
            lastError = e.code();
        }
    }
    if (!key) {
        KDS_ERROR("Error Opening RegKey at 64 bit loaction: " << lastError);
        try {
            key = Registry::open(Registry::localMachine(KEY_WOW64_32KEY), keyPath);
        } catch (const SysError& e) {
            KDS_ERROR("Error Opening RegKey at 32 or 64 bit loaction: " << e.code());
            return false;
        }
    }
    Registry::Value v;
    try {
        v = key->getValue(name);
    } catch (const SysError& e) {
        KDS_ERROR("Registry Value not found: " << e.code());
        return false;
    }
    if (v.type != REG_SZ) {
        KDS_ERROR("Registry Value not of type REG_SZ: " << 0);
        return false;
    }
    if (value != nullptr) {
        *value = textOf(v);
    }
    return true;
}

void deleteRestartFlag(std::string_view name) {
    try {
        Registry::open(Registry::localMachine(), kKovaSoftKey, Registry::Write).deleteValue(name);
    } catch (const std::exception&) {
        // Nothing is reported: a flag that is gone is what was wanted.
    }
}

bool BrowserRestart() {
    bool restartIe = false;
    bool restartFirefox = false;
    std::string value;
    if (GetRegValueOfStringType(kIeRestart, &value, kKovaSoftKey)) {
        deleteRestartFlag(kIeRestart);
        if (installerIs32Bit()) {
            KDS_INFO("The IE browser will be closed");
            CloseProcessesByName("iexplore.exe", false);
            restartIe = true;
        }
    }
    if (GetRegValueOfStringType(kFirefoxRestart, &value, kKovaSoftKey)) {
        deleteRestartFlag(kFirefoxRestart);
        if (installerIs32Bit()) {
            KDS_INFO("The Firefox browser will be closed");
            CloseProcessesByName("firefox.exe", true);
            restartFirefox = true;
            logit("The Firefox browser will be restarted");
            LaunchFirefox();
        }
    }
    if (restartIe) {
        logit("The IE browser will be restarted");
        LaunchIE();
    }
    return restartIe || restartFirefox;
}

void LaunchIE() {
    logit("Restart IE");
    std::optional<Registry> key;
    try {
        key = Registry::open(Registry::localMachine(), kIePathKey, Registry::Write);
    } catch (const std::exception&) {
        KDS_INFO("LaunchIE ---- failed to open version IExplore key ---- ");
        return;
    }
    std::string path;
    try {
        const Registry::Value v = key->getValue("");
        if (v.type == REG_SZ) {
            path = textOf(v);
        }
    } catch (const std::exception&) {
    }
    if (path.empty()) {
        KDS_INFO("LaunchIE ---- failed to get value of the IExplore.exe string ---- ");
        return;
    }
    Executor::ExecProcessAsDesktopUser(path, cmdline::quoteArgument(browsers::verifyPageUrl()));
}

bool GetFirefoxInstallDir(std::string* out) {
    out->clear();
    try {
        const Registry software = Registry::open(Registry::localMachine(), "SOFTWARE");
        const Registry mozilla = Registry::open(software, "Mozilla");
        const Registry firefox = Registry::keyExists(mozilla, "Mozilla Firefox")
                                     ? Registry::open(mozilla, "Mozilla Firefox")
                                     : Registry::open(mozilla, "Minefield");
        const Registry::Value version = firefox.getValue("CurrentVersion");
        const std::string name = textOf(version);
        if (version.type != REG_SZ || version.data.size() > kMaxVersionName || compareNoCase(name, "1.0") < 0) {
            return false;
        }
        const Registry main = Registry::open(Registry::open(firefox, name), "Main");
        const Registry::Value dir = main.getValue("Install Directory");
        if (dir.type != REG_SZ && dir.type != REG_EXPAND_SZ) {
            return false;
        }
        *out = textOf(dir);
        return !out->empty();
    } catch (const std::exception&) {
        out->clear();
        return false;
    }
}

void LaunchFirefox() {
    std::string dir;
    if (GetFirefoxInstallDir(&dir)) {
        Executor::ExecProcessAsDesktopUser(FileUtils::join(dir, "firefox.exe"),
                                           "-new-window " + cmdline::quoteArgument(browsers::verifyPageUrl()));
    }
}

bool LaunchChrome() {
    std::string folder;
    if (!GetRegValueOfStringType("path", &folder, kChromePathKey)) {
        KDS_ERROR("LaunchChrome(): Failed to find Chrome.exe path: " << winerr::FileNotFound);
        return false;
    }
    // As the desktop user, like every other browser: never with the
    // installer's rights.
    const std::string exe = FileUtils::join(folder, "chrome.exe");
    if (Executor::ExecProcessAsDesktopUser(
            exe, "-new-window " + cmdline::quoteArgument(browsers::verifyPageUrl())) == 0) {
        return true;
    }
    KDS_ERROR("LaunchChrome(): ExecProcess() failed.");
    return false;
}
