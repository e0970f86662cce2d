#pragma once
// The product codes and upgrade codes by which the product line's installed
// products are recognised: a fixed table of product-code templates for the
// legacy version scheme, and one upgrade-code template per product type for
// the Kep223 scheme (one upgrade code per major version and bitness).
//
// It refuses: product codes of another length or case than a template's;
// product types without an upgrade-code template.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace products {

// One row of the product-code table. Placeholders in `text`: 'M', 'N', 'O',
// 'U' a decimal digit of the major, minor, micro or update number; 'X' any
// of "ABCDEF1234567890"; every other character stands for itself.
struct ProductCodeTemplate {
    const char* text;
    int type;
    int bits;
    int major, minor, micro, update;  // fixed parts; -1 none
};

inline constexpr std::size_t kProductCodeTemplateCount = 16;
const std::array<ProductCodeTemplate, kProductCodeTemplateCount>& productCodeTemplates();

struct TemplateMatch {
    const ProductCodeTemplate* row;
    std::string versionText;  // empty when the code gives no major or minor
};

// The first row `code` matches, with the version text read from it.
std::optional<TemplateMatch> matchProductCode(std::string_view code);

// The braced upper-case upgrade code of a product type (0 runtime, 1
// development kit), bitness and major version. Any other type throws
// "Unrecognized product type".
std::string upgradeCodeFor(int type, int bits, int major);

}  // namespace products
