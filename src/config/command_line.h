#pragma once
// Windows command-line splitting (the CommandLineToArgvW rules) and its
// inverse for the Linux entry point, on UTF-8 text: every character with a
// meaning here is ASCII, so the bytes of other characters pass unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

// argv[0] ends at the next quote when it starts with one (no escapes), else
// at the first blank. Later arguments: 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part; 2n+1 give n
// backslashes and a literal quote; other backslashes are literal. An empty
// line gives no arguments.
std::vector<std::string> split(std::string_view commandLine);

// The command line that split() turns back into `argv`. Throws
// std::invalid_argument when argv[0] holds a quote (no command line can
// carry one there).
std::string join(const std::vector<std::string>& argv);

}  // namespace cmdline
