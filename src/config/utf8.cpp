#include "config/utf8.h"

#include <stdexcept>

#include "base/tstrings.h"
#include "config/settings_exception.h"

namespace settings_impl {

bool isWellFormedUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t follow = 0;
        if (b < 0x80) {
            follow = 0;
        } else if ((b & 0xE0) == 0xC0) {
            follow = 1;
        } else if ((b & 0xF0) == 0xE0) {
            follow = 2;
        } else if ((b & 0xF8) == 0xF0) {
            follow = 3;
        } else if ((b & 0xFC) == 0xF8) {
            follow = 4;
        } else if ((b & 0xFE) == 0xFC) {
            follow = 5;
        } else {
            return false;  // continuation byte in lead position, 0xFE, 0xFF
        }
        if (n - i - 1 < follow) {
            return false;
        }
        for (std::size_t k = 1; k <= follow; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += follow + 1;
    }
    return true;
}

// The shared strict conversions, with the settings library's status code.
std::u16string utf8ToUtf16(std::string_view text) {
    try {
        return tstrings::toUtf16(text);
    } catch (const std::runtime_error&) {
        throw settings::Exception(settings::status::Unexpected, "invalid UTF-8");
    }
}

std::string utf16ToUtf8(std::u16string_view text) {
    try {
        return tstrings::toUtf8(text);
    } catch (const std::runtime_error&) {
        throw settings::Exception(settings::status::Unexpected, "invalid UTF-16");
    }
}

}  // namespace settings_impl
