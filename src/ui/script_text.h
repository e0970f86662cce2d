#pragma once
// Building the one-line scripts the host evaluates in a page, and the small
// value a page script hands back.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ui {

// A script value as the host sees it: undefined/null, a boolean, a number
// or a string (anything else arrives as its string form).
using Variant = std::variant<std::monostate, bool, double, std::string>;

// A single-quoted script literal of `text`: backslash, quote, CR, LF and the
// two script line separators U+2028/U+2029 are escaped.
std::string jsQuote(std::string_view text);

// A number as the stream's default format writes it (up to six significant
// digits), never "nan" or "inf": those are not script values.
std::string jsNumber(double value);

// "name(arg, arg)" with text arguments quoted.
std::string jsCall(std::string_view function, const std::vector<std::string>& quotedArgs);

}  // namespace ui
