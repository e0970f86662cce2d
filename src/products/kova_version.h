#pragma once
// The product's version strings. Three schemes live side by side in one
// comparable value, told apart by the tag in component 0:
//   1 legacy            1.8.0_60-b27  -> 1, 8, 0, 60, 27, 0
//   2 graphics toolkit  2.2.40        -> 2, 2, 40, 0, 0, 0
//   3 Kep223            9.0.1.2+5     -> 3, 9, 0, 1, 2, 5
// Ordering is lexicographic over the components, so the schemes sort in
// that order and an absent (-1) component sorts before 0.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "products/version.h"

namespace KovaVersionDetails {

inline constexpr std::int32_t kLegacyTag = 1;
inline constexpr std::int32_t kKovaGfxTag = 2;
inline constexpr std::int32_t kKep223Tag = 3;

// Needs room for six components.
struct Parser {
    std::size_t operator()(std::string_view text, std::size_t& count,
                           std::int32_t* components) const;
};

class Base : public VersionDetails::Base<6, Parser, 3> {
public:
    using VersionDetails::Base<6, Parser, 3>::Base;

    std::int32_t tag() const noexcept { return components()[0]; }

    // The version as the product prints it; throws for an unknown tag.
    std::string toString() const;

    // A copy with the components from `first` on absent.
    Base truncated(std::size_t first) const {
        Base copy(*this);
        copy.truncate(first);
        return copy;
    }

    // The version without its build: four components for legacy, five for
    // Kep223; other tags throw.
    Base release() const;

    [[noreturn]] static void throwUnrecognizedVersionType();
};

struct BaseLegacy {
    static constexpr std::int32_t kTag = kLegacyTag;
    static constexpr const char* kNotRecognized =
        " is not recognized as a legacy Kova version string";
};
struct BaseKovaGfx {
    static constexpr std::int32_t kTag = kKovaGfxTag;
    static constexpr const char* kNotRecognized =
        " is not recognized as a KovaGfx Kova version string";
};
struct BaseKep223 {
    static constexpr std::int32_t kTag = kKep223Tag;
    static constexpr const char* kNotRecognized =
        " is not recognized as a Kep223 Kova version string";
};

}  // namespace KovaVersionDetails

using KovaVersion = KovaVersionDetails::Base;

// A product version restricted to one scheme.
template <class Scheme>
class SpecializedVersion : public KovaVersionDetails::Base {
public:
    explicit SpecializedVersion(const KovaVersionDetails::Base& version) {
        if (version.tag() != Scheme::kTag) {
            KDS_THROW(std::runtime_error, version.text() + Scheme::kNotRecognized);
        }
        init(version.text());
    }
    explicit SpecializedVersion(std::string_view text)
        : SpecializedVersion(KovaVersionDetails::Base(text)) {}
};

using LegacyVersion = SpecializedVersion<KovaVersionDetails::BaseLegacy>;
using KovaGfxVersion = SpecializedVersion<KovaVersionDetails::BaseKovaGfx>;
using Kep223Version = SpecializedVersion<KovaVersionDetails::BaseKep223>;
