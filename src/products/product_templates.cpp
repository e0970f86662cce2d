#include "products/product_templates.h"

#include <cstdio>
#include <stdexcept>

#include "base/errors.h"
#include "base/guid.h"
#include "base/logger.h"

namespace products {

namespace {

// The literal digits are the product line's own; the placeholders follow
// the product-code layout of each generation of packages. Kept beside the
// package builder's copy in the tests' fixtures.
constexpr std::array<ProductCodeTemplate, kProductCodeTemplateCount> kTemplates = {{
    {"{4B6F7661-4B52-4A01-8A00-000001420UUX}", 0, 32, 1, 4, 2, -1},
    {"{4B6F7661-4B44-4A02-8A00-000001420UUX}", 1, 32, 1, 4, 2, -1},
    {"{4B6F7661-4B44-4A03-8A00-00000015OUUX}", 1, 32, 1, 5, -1, -1},
    {"{4B6F7661-4B44-4A04-8A00-00000015OUUX}", 1, 64, 1, 5, -1, -1},
    {"{4B6F7661-4B44-4A05-8A00-000000MNOXXX}", 1, 32, -1, -1, -1, -1},
    {"{4B6F7661-4B44-4A06-8A00-000000MNOXXX}", 1, 64, -1, -1, -1, -1},
    {"{4B6F7661-4B52-4A07-8A00-000000MNOUUX}", 0, 32, -1, -1, -1, -1},
    {"{4B6F7661-4B52-4A08-8A00-000000MNOUUX}", 0, 64, -1, -1, -1, -1},
    {"{4B6F7661-4B52-4A09-8A00-00X32MNOUUXX}", 0, 32, -1, -1, -1, -1},
    {"{4B6F7661-4B52-4A10-8A00-00X64MNOUUXX}", 0, 64, -1, -1, -1, -1},
    {"{4B6F7661-4B52-4A11-8A00-0032MNOUUUXX}", 0, 32, -1, -1, -1, -1},
    {"{4B6F7661-4B52-4A12-8A00-0064MNOUUUXX}", 0, 64, -1, -1, -1, -1},
    {"{4B6F7661-4B47-4A13-8A00-000MNO320000}", 2, 32, -1, -1, -1, -1},
    {"{4B6F7661-4B47-4A14-8A00-000MNO640000}", 2, 64, -1, -1, -1, -1},
    {"{4B6F7661-4B47-4A15-8A00-00MNOO320000}", 2, 32, -1, -1, -1, -1},
    {"{4B6F7661-4B47-4A16-8A00-00MNOO640000}", 2, 64, -1, -1, -1, -1},
}};

// printf texts of 36 characters: %2d the bits, %04d the major.
constexpr const char* kRuntimeUpgradeTemplate = "4B6F7661-4B52-5550-8A00-00000%2d2%04d";
constexpr const char* kDevKitUpgradeTemplate = "%2d6F7661-4B44-5550-8A00-0000000%04d0";

std::string fixedPart(int value) { return value < 0 ? std::string() : std::to_string(value); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> matchRow(const ProductCodeTemplate& row, std::string_view code) {
    const std::string_view text(row.text);
    if (text.size() != code.size()) {
        return std::nullopt;
    }
    std::string major = fixedPart(row.major), minor = fixedPart(row.minor),
                micro = fixedPart(row.micro), update = fixedPart(row.update);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char t = text[i];
        const char c = code[i];
        std::string* digits = t == 'M' ? &major : t == 'N' ? &minor : t == 'O' ? &micro
                                                                : t == 'U' ? &update : nullptr;
        if (digits != nullptr) {
            if (!isDigit(c)) return std::nullopt;
            *digits += c;
        } else if (t == 'X') {
            if (std::string_view("ABCDEF1234567890").find(c) == std::string_view::npos) {
                return std::nullopt;
            }
        } else if (t != c) {
            return std::nullopt;
        }
    }
    if (major.empty() || minor.empty()) {
        return std::string();
    }
    std::string version = major + "." + minor + "." + (micro.empty() ? "0" : micro);
    if (update.find_first_not_of('0') != std::string::npos) {
        version += "_" + update;
    }
    return version;
}

}  // namespace

const std::array<ProductCodeTemplate, kProductCodeTemplateCount>& productCodeTemplates() {
    return kTemplates;
}

std::optional<TemplateMatch> matchProductCode(std::string_view code) {
    for (const ProductCodeTemplate& row : kTemplates) {
        try {
            if (std::optional<std::string> version = matchRow(row, code)) {
                return TemplateMatch{&row, std::move(*version)};
            }
        }
        KDS_CATCH_ALL_AND_LOG
    }
    return std::nullopt;
}

std::string upgradeCodeFor(int type, int bits, int major) {
    const char* format = type == 0 ? kRuntimeUpgradeTemplate
                         : type == 1 ? kDevKitUpgradeTemplate
                                     : nullptr;
    if (format == nullptr) {
        KDS_THROW(std::runtime_error, "Unrecognized product type");
    }
    char text[64];
    // Both templates put the bits first in argument order.
    std::snprintf(text, sizeof text, format, bits, major);
    std::string guid(text);
    if (guid.size() == 36) {
        guid = "{" + guid + "}";
    }
    return Guid(guid).toString();
}

}  // namespace products
