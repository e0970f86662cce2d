#pragma once
// The process's user-interface settings: the UI locale code and the base
// address the pages are loaded from.

#include <mutex>
#include <string>
#include <string_view>

namespace ui {

// The eleven locales that have pages and string tables.
bool isSupportedLocale(std::string_view code);

class UiSettings {
public:
    explicit UiSettings(std::string locale = "en", std::string baseUrlOverride = {});

    // The process's own settings, shared by every window: the driver sets
    // its locale at start-up.
    static UiSettings& process();

    std::string locale() const;
    void setLocale(std::string locale);

    // "res://" + the executable's path + "/", with "\" as "/" and blanks as
    // "%20"; or the override when one is set. Built once.
    std::string baseUrl() const;
    std::string pageUrl(std::string_view page) const { return baseUrl() + std::string(page); }

    // The base address for an executable path, as baseUrl() builds it.
    static std::string baseUrlFor(std::string_view executablePath);

private:
    mutable std::mutex mutex_;
    std::string locale_;
    std::string override_;
    mutable std::once_flag once_;
    mutable std::string base_;
};

}  // namespace ui
