#pragma once
// Browsers of the machine: the default one and the installed ones, read from
// the machine's registry, and the routines that close the browsers an
// installation asked to restart and open the verification page in them.
// Every browser is started as the desktop user; an address handed to one
// is always a single argument, so a quote or blank inside it cannot add
// flags. Closing asks first and kills only after a wait, and only touches
// processes of the desktop user whose program lies inside the machine, so a
// person's own browser outside it is never signalled.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace browsers {

// Browser ids of isInstalled.
inline constexpr int kInternetExplorer = 0;
inline constexpr int kFirefox = 1;
inline constexpr int kChrome = 2;

// The executable registered for ".html" files (.html -> ProgID ->
// shell\open\command). Throws KdsError<SysError> "cannot find the default
// browser".
std::string getDefaultBrowserPath();
// Opens `url` in the default browser as the desktop user; false on any
// failure (logged). An address that begins with '-' is refused.
bool launchDefault(const std::string& url);
bool isInstalled(int browserId, bool use32BitView);

// One browser of Software\Clients\StartMenuInternet.
struct RegisteredBrowser {
    std::string key;      // the subkey name, "FIREFOX.EXE"
    std::string name;     // its default value, the name shown to people
    std::string command;  // shell\open\command
};
// The browsers registered in the given view; empty when there are none.
std::vector<RegisteredBrowser> registeredBrowsers(bool use32BitView);

// The verification page's address (a build setting).
std::string verifyPageUrl();

}  // namespace browsers

// The browser routines of the closing sequence.

// Reads the REG_SZ value `name` of HKLM\`keyPath` into `value`; with a null
// `value` only tests that it exists as REG_SZ.
bool GetRegValueOfStringType(std::string_view name, std::string* value, std::string_view keyPath);
void deleteRestartFlag(std::string_view name);
bool BrowserRestart();
void LaunchIE();
void LaunchFirefox();
bool LaunchChrome();
bool GetFirefoxInstallDir(std::string* out);
void CloseProcessesByName(std::string_view exeName, bool destroyWindows);
void CloseProcessById(int processId, bool destroyWindows);

namespace browsers {
// How long CloseProcessById waits after the close request and again after
// the kill (5 s each). For tests.
void setCloseWaits(std::chrono::milliseconds afterClose, std::chrono::milliseconds afterKill);

// The program a running process executes, as the closing routines see it:
// the script when the process is the interpreter named on a script's "#!"
// line, else its executable. Empty when it cannot be read.
std::string programOfProcess(int processId);
}  // namespace browsers
