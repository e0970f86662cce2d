#include "ui/browser_external.h"

#include <charconv>
#include <stdexcept>

#include "base/logger.h"
#include "ui/script_text.h"

namespace ui {
namespace {

// Argument conversion follows the host's old variant rules: booleans are the
// words True and False, numbers their decimal text with at most fifteen
// significant digits, undefined the empty text; null cannot be converted.
constexpr std::string_view kScriptTemplate = R"JS((function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.@CHANNEL@;
  if (!channel) { return; }
  var post = channel.postMessage.bind(channel);
  var locale = @LOCALE@;
  function text(v) {
    if (v === undefined) { return ''; }
    if (v === null) { throw new TypeError('Type mismatch'); }
    if (typeof v === 'boolean') { return v ? 'True' : 'False'; }
    if (typeof v === 'number') {
      if (!isFinite(v)) { return String(v); }
      return String(Number(v.toPrecision(15))).replace('e', 'E');
    }
    return String(v);
  }
  function send(method, args) {
    var list = [method];
    for (var i = 0; i < args.length; ++i) { list.push(text(args[i])); }
    post(list);
  }
  var external = Object.freeze({
    getLocale: function () { return locale; },
    notify: function () { send('notify', arguments); },
    log: function () { send('log', arguments); },
    setWindowProp: function () { send('setWindowProp', arguments); },
    delay: function () { send('delay', arguments); }
  });
  try {
    Object.defineProperty(window, 'external',
                          { value: external, writable: false, configurable: false });
  } catch (e) {
    window.external = external;
  }
  // The window's error event carries the description, the address and
  // the line number.
  window.addEventListener('error', function (e) {
    post(['onerror', String(e.message), String(e.filename), String(e.lineno)]);
  });
})();
)JS";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

std::vector<std::string> rest(const std::vector<std::string>& message) {
    return std::vector<std::string>(message.begin() + 2, message.end());
}

void logFromPage(const std::vector<std::string>& message) {
    int level = LogLevel::Error;
    std::size_t first = 1;
    if (message.size() > 1) {
        static constexpr std::pair<std::string_view, int> kLevels[] = {
            {"TRACE", LogLevel::Trace},
            {"INFO", LogLevel::Info},
            {"WARNING", LogLevel::Warning},
            {"ERROR", LogLevel::Error}};
        for (const auto& [name, value] : kLevels) {
            if (message[1] == name) {
                level = value;
                first = 2;
                break;
            }
        }
    }
    std::string text;
    for (std::size_t i = first; i < message.size(); ++i) {
        text += message[i];
    }
    if (message.size() == 1) {
        text = "empty message";
    }
    KDS_LOG(level, text);
}

bool isDecimalInteger(std::string_view s) {
    if (s.starts_with('-')) {
        s.remove_prefix(1);
    }
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The error event's arguments as the log shows event arguments: texts in
// double quotes, the line number bare. The message carries only strings, so
// the line is known by its position; anything else there is shown as text.
std::string errorEventText(const std::vector<std::string>& message) {
    constexpr std::size_t kLinePosition = 3;
    std::string text;
    for (std::size_t i = 1; i < message.size(); ++i) {
        if (i > 1) {
            text += ',';
        }
        if (i == kLinePosition && isDecimalInteger(message[i])) {
            text += message[i];
        } else {
            text += '"' + message[i] + '"';
        }
    }
    return text;
}

unsigned delayMs(const std::vector<std::string>& message) {
    if (message.size() < 2) {
        return 0;
    }
    const std::string& arg = message[1];
    unsigned long long value = 0;
    const char* begin = arg.data();
    const char* end = begin + arg.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) {
        KDS_ERROR("cannot get parameter value (" << arg << "): "
                                                 << (ec == std::errc::result_out_of_range
                                                         ? "out of range"
                                                         : "not a decimal number"));
        return 0;
    }
    return value > BrowserExternal::kMaxDelayMs ? BrowserExternal::kMaxDelayMs
                                                : static_cast<unsigned>(value);
}

}  // namespace

std::string BrowserExternal::userScript(std::string_view locale) {
    std::string script(kScriptTemplate);
    replaceAll(script, "@CHANNEL@", kChannel);
    replaceAll(script, "@LOCALE@", jsQuote(locale));
    return script;
}

void BrowserExternal::dispatch(WindowHandler* handler, const std::vector<std::string>& message,
                               const std::function<void(unsigned)>& sleep) {
    if (message.empty()) {
        return;
    }
    try {
        const std::string& method = message[0];
        if (method == "notify") {
            if (message.size() < 2) {
                throw std::runtime_error("external.notify: no parameters specified");
            }
            if (handler != nullptr) {
                handler->notify(message[1], rest(message));
            }
        } else if (method == "setWindowProp") {
            if (message.size() < 2) {
                throw std::runtime_error("external.setWindowProp: no parameters specified");
            }
            if (handler != nullptr) {
                handler->setWindowProp(message[1], rest(message));
            }
        } else if (method == "log") {
            logFromPage(message);
        } else if (method == "delay") {
            sleep(delayMs(message));
        } else if (method == "onerror") {
            KDS_ERROR("DISPID_HTMLWINDOWEVENTS_ONERROR: " << errorEventText(message));
        } else {
            KDS_WARNING("external: unknown method '" << method << "'");
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

}  // namespace ui
