#include "ui/browser_launcher.h"

#include <cctype>

#include "base/browsers.h"
#include "base/logger.h"

namespace ui {
namespace {

std::mutex gLauncherMutex;
BrowserLauncher* gLauncher = nullptr;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool isWebAddress(std::string_view url) {
    std::string_view rest;
    if (startsWithNoCase(url, "https://")) {
        rest = url.substr(8);
    } else if (startsWithNoCase(url, "http://")) {
        rest = url.substr(7);
    } else {
        return false;
    }
    // A host must follow, and nothing that could split an argument list.
    if (rest.empty() || rest.front() == '/') {
        return false;
    }
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"') {
            return false;
        }
    }
    return true;
}

void setBrowserLauncher(BrowserLauncher* launcher) noexcept {
    std::lock_guard<std::mutex> lock(gLauncherMutex);
    gLauncher = launcher;
}

bool launchDefaultBrowser(const std::string& url) {
    if (!isWebAddress(url)) {
        KDS_ERROR("launchDefault: refused address '" << url << "'");
        return false;
    }
    BrowserLauncher* launcher = nullptr;
    {
        std::lock_guard<std::mutex> lock(gLauncherMutex);
        launcher = gLauncher;
    }
    if (launcher == nullptr) {
        KDS_WARNING("launchDefault: no browser launcher for '" << url << "'");
        return false;
    }
    return launcher->launchDefault(url);
}

bool DefaultBrowserLauncher::launchDefault(const std::string& url) { return browsers::launchDefault(url); }

bool RecordingBrowserLauncher::launchDefault(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    launched_.push_back(url);
    return true;
}

std::vector<std::string> RecordingBrowserLauncher::launched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return launched_;
}

void RecordingBrowserLauncher::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    launched_.clear();
}

}  // namespace ui
