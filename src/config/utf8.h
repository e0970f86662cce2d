#pragma once
// The settings library's UTF-8 rules.

#include <string>
#include <string_view>

namespace settings_impl {

// Lax well-formedness: lead bytes announce 1 to 5 continuation bytes (the
// six-byte form included); overlong forms and surrogates are not examined.
bool isWellFormedUtf8(std::string_view text) noexcept;

// Strict conversions; throw settings::Exception(200) on invalid input.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace settings_impl
