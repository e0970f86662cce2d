#include "products/version.h"

#include <vector>

namespace VersionDetails {

std::optional<std::uint32_t> tryParseComponent(std::string_view text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // A component must fit the signed slot it is stored in; a larger one
        // would turn negative and read as "absent".
        if (value > kMaxComponent) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t parseComponent(std::string_view text) {
    if (const auto value = tryParseComponent(text)) {
        return *value;
    }
    KDS_THROW(std::runtime_error,
              "Failed to recognize version component in [" + std::string(text) + "]");
}

std::size_t Parser::operator()(std::string_view text, std::size_t& count,
                               std::int32_t* components) const {
    const std::size_t capacity = count;
    if (capacity == 0) {
        KDS_THROW(std::length_error, "Destination buffer can't be empty");
    }
    // The pieces taken: at most `capacity`, empty ones included.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (pieces.size() < capacity) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }

    std::size_t parsed = 0;
    std::size_t recognised = 0;
    for (const auto piece : pieces) {
        const auto value = tryParseComponent(piece);
        if (!value) {
            break;
        }
        components[parsed] = static_cast<std::int32_t>(*value);
        recognised += piece.size();
        ++parsed;
        if (parsed != pieces.size()) {
            ++recognised;  // the separator after it
        }
    }
    count = parsed;
    if (recognised > text.size()) {
        KDS_THROW(std::logic_error, "[" + std::to_string(recognised) + " < " +
                                        std::to_string(text.size()) + "] failed");
    }
    return text.size() - recognised;
}

}  // namespace VersionDetails
