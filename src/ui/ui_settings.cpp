/*
 * Holds the locale and page base address behind the UI settings accessors, and checks locale codes
 * against a fixed list; the locale is guarded by a mutex, while the base address is computed
 * lazily once.
 */
#include "ui/ui_settings.h"

#include <array>

#include "base/platform.h"

namespace ui {

bool isSupportedLocale(std::string_view code) {
    static constexpr std::array<std::string_view, 11> kLocales = {
        "de", "en", "es", "fr", "it", "ja", "ko", "pt_BR", "sv", "zh_CN", "zh_TW"};
    for (auto l : kLocales) {
        if (l == code) {
            return true;
        }
    }
    return false;
}

UiSettings::UiSettings(std::string locale, std::string baseUrlOverride)
    : locale_(std::move(locale)), override_(std::move(baseUrlOverride)) {}

UiSettings& UiSettings::process() {
    // Function-local static, so it is constructed once on first call, with locale "en" and no
    // override.
    static UiSettings settings;
    return settings;
}

std::string UiSettings::locale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locale_;
}

void UiSettings::setLocale(std::string locale) {
    std::lock_guard<std::mutex> lock(mutex_);
    locale_ = std::move(locale);
}

std::string UiSettings::baseUrlFor(std::string_view executablePath) {
    std::string url = "res://";
    for (char c : executablePath) {
        if (c == '\\') {
            url.push_back('/');
        } else if (c == ' ') {
            url += "%20";
        } else {
            url.push_back(c);
        }
    }
    url.push_back('/');
    return url;
}

std::string UiSettings::baseUrl() const {
    // A non-empty override always wins, so base_ is never computed in that case.
    if (!override_.empty()) {
        return override_;
    }
    // call_once makes concurrent first callers build base_ exactly once before any of them reads
    // it.
    std::call_once(once_, [this] { base_ = baseUrlFor(executablePath()); });
    return base_;
}

}  // namespace ui
