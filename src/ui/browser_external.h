#pragma once
// The page-to-host half of the script bridge: the user script that gives
// every page its window.external, and the host side that carries out the
// messages it posts.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/window_handler.h"

namespace ui {

class BrowserExternal {
public:
    // Name of the script message channel the user script posts to.
    static constexpr const char* kChannel = "kovaExternal";
    // Bounds on one message from a page.
    static constexpr std::size_t kMaxArguments = 64;
    static constexpr std::size_t kMaxArgumentBytes = 64 * 1024;
    // delay() never holds the UI thread longer than this.
    static constexpr unsigned kMaxDelayMs = 10000;

    // The script injected at document start. getLocale() answers `locale`
    // synchronously; every other method posts [method, args...] with each
    // argument already converted to text.
    static std::string userScript(std::string_view locale);

    // Carries out one posted message ([method, args...]). Errors are logged
    // and never reach the page. `sleep` implements delay().
    static void dispatch(WindowHandler* handler, const std::vector<std::string>& message,
                         const std::function<void(unsigned)>& sleep);
};

}  // namespace ui
