#pragma once
// Generic dotted versions of numeric components and the machinery the
// product's own version strings build on.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace VersionDetails {

// Largest value a component may hold; components are signed 32-bit and a
// negative value means "absent", so nothing above this can be accepted.
inline constexpr std::uint32_t kMaxComponent = 0x7FFFFFFF;

// One unsigned decimal number that makes up all of `text`, or nothing.
std::optional<std::uint32_t> tryParseComponent(std::string_view text) noexcept;

// As tryParseComponent; throws "Failed to recognize version component in
// [<text>]" instead of returning nothing.
std::uint32_t parseComponent(std::string_view text);

// Reads up to `count` dot-separated numbers into `components`; `count` comes
// back as the number read. Returns the number of characters not recognised.
struct Parser {
    std::size_t operator()(std::string_view text, std::size_t& count,
                           std::int32_t* components) const;
};

// N signed components followed by the text they were made from. `P` turns
// text into components; the text must yield at least M of them.
template <std::size_t N, class P, std::size_t M>
class Base {
    static_assert(M <= N && N > 0);

public:
    static constexpr std::size_t kSize = N;
    using Components = std::array<std::int32_t, N>;

    Base() = default;
    explicit Base(std::string_view text) { init(text); }

    // Parses `text`. On failure the error propagates and the value keeps
    // what it held before.
    void init(std::string_view text) {
        Components parsed{};
        std::size_t count = N;
        const std::size_t left = P{}(text, count, parsed.data());
        if (left != 0) {
            KDS_THROW(std::runtime_error,
                      "Failed to parse [" + std::string(text) + "] version string completely." +
                          " Number of unrecognised characters is " + std::to_string(left));
        }
        if (count < M) {
            KDS_THROW(std::runtime_error, "Failed to parse [" + std::string(text) +
                                              "] version string. The string is too short");
        }
        components_ = parsed;
        text_.assign(text);
    }

    std::int32_t component(std::size_t index) const { return components_.at(index); }
    const Components& components() const noexcept { return components_; }
    const std::string& text() const noexcept { return text_; }

    // Marks the components from `first` on as absent (-1).
    Base& truncate(std::size_t first) noexcept {
        for (std::size_t i = first; i < N; ++i) {
            components_[i] = -1;
        }
        return *this;
    }

    // Leading components before the first absent one.
    std::size_t countComponents() const noexcept {
        std::size_t i = 0;
        while (i < N && components_[i] != -1) {
            ++i;
        }
        return i;
    }

    // The text is not part of the value: "1.8.0_05" equals "1.8.0_5".
    friend bool operator==(const Base& a, const Base& b) noexcept {
        return a.components_ == b.components_;
    }
    friend std::strong_ordering operator<=>(const Base& a, const Base& b) noexcept {
        return a.components_ <=> b.components_;
    }

protected:
    Components& mutableComponents() noexcept { return components_; }

private:
    Components components_{};
    std::string text_;
};

}  // namespace VersionDetails

// Exactly four dotted numbers, such as the auto-update component's
// "2.8.60.27".
using FourPartVersion = VersionDetails::Base<4, VersionDetails::Parser, 4>;
