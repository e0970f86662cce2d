#pragma once
// Windows command-line splitting (the CommandLineToArgvW rules) and its
// inverse for the Linux entry point, on UTF-8 text: every character with a
// meaning here is ASCII, so the bytes of other characters pass unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

// argv[0] ends at the next quote when it starts with one (no escapes), else
// at the first blank, and then keeps any quotes inside it as they are
// (`exe"file"path` is one program name). Later arguments: 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part; 2n+1 give n
// backslashes and a literal quote; other backslashes are literal. An empty
// line gives no arguments.
std::vector<std::string> split(std::string_view commandLine);

// The command line that split() turns back into `argv`. A program name
// holding a quote is written bare, which split() reads back only when the
// name neither begins with the quote nor holds a blank or tab: any other such
// name throws std::invalid_argument, since no command line can carry it.
// Every program name split() returns can be joined.
std::string join(const std::vector<std::string>& argv);

// One later argument as join() writes it: bare when it needs no quoting,
// else in double quotes with its quotes and the backslashes before them
// escaped, so that split() gives it back as one argument whatever it holds.
std::string quoteArgument(std::string_view argument);

}  // namespace cmdline
