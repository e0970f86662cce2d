#pragma once
// Text helpers: printf-style formatting and UTF-8 / UTF-16 conversion.

#include <cstdarg>
#include <string>
#include <string_view>

namespace tstrings {

// printf-style formatting into a new string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// Formats into *dest; a null destination throws std::invalid_argument
// "Destination buffer can't be NULL".
void format(std::string* dest, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// UTF-16 <-> UTF-8. Ill-formed input (a lone surrogate, a bad UTF-8
// sequence) throws std::runtime_error "Unexpected reply from
// WideCharToMultiByte()" / "Unexpected reply from MultiByteToWideChar()".
std::string toUtf8(std::u16string_view utf16);
std::u16string toUtf16(std::string_view utf8);

// ASCII case helpers (registry and file names compare this way).
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

}  // namespace tstrings
