#pragma once
// Opening an address in the user's default browser, behind an interface so
// that tests can record instead of launching.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class BrowserLauncher {
public:
    virtual ~BrowserLauncher() = default;
    virtual bool launchDefault(const std::string& url) = 0;
};

// Only http and https addresses may leave a page for the default browser.
bool isWebAddress(std::string_view url);

// Installs the process's launcher (null: none; requests are then logged and
// dropped). The caller keeps it alive while installed.
void setBrowserLauncher(BrowserLauncher* launcher) noexcept;

// Hands a page's address to the launcher; refuses anything but http(s).
bool launchDefaultBrowser(const std::string& url);

// The program's launcher: the machine's default browser, started as the
// desktop user with the address as one argument.
class DefaultBrowserLauncher : public BrowserLauncher {
public:
    bool launchDefault(const std::string& url) override;
};

class RecordingBrowserLauncher : public BrowserLauncher {
public:
    bool launchDefault(const std::string& url) override;
    std::vector<std::string> launched() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> launched_;
};

}  // namespace ui
