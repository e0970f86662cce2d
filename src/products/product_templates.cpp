#include "products/product_templates.h"

#include <cstdio>
#include <stdexcept>

#include "base/errors.h"
#include "base/guid.h"
#include "base/logger.h"

namespace products {

namespace {

// The literal digits are the product line's own; the placeholders follow
// the product-code layout of each generation of packages. The package
// builder of the tests reads the same rows from tools/msi-fixtures/templates.txt.
constexpr std::array<ProductCodeTemplate, kProductCodeTemplateCount> kTemplates = {{
    {"{7B1E0A53-4C2D-4F6A-9E8B-A01420000UUX}", 0, 32, 1, 4, 2, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-A11420000UUX}", 1, 32, 1, 4, 2, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-A2150000OUUX}", 1, 32, 1, 5, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-A3150064OUUX}", 1, 64, 1, 5, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-B40032MNOXXX}", 1, 32, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-B50064MNOXXX}", 1, 64, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-C60032MNOUUX}", 0, 32, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-C70064MNOUUX}", 0, 64, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-D8X32MNOUUXX}", 0, 32, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-D9X64MNOUUXX}", 0, 64, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-EA32MNOUUUXX}", 0, 32, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-EB64MNOUUUXX}", 0, 64, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-FC0MNO000032}", 2, 32, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-FD0MNO000064}", 2, 64, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-FEMNOO000032}", 2, 32, -1, -1, -1, -1},
    {"{7B1E0A53-4C2D-4F6A-9E8B-FFMNOO000064}", 2, 64, -1, -1, -1, -1},
}};

// printf texts of 36 characters: %2d the bits, %04d the major.
constexpr const char* kRuntimeUpgradeTemplate = "5C3F81B0-7D4E-4A29-B6C1-0A1F0%2d2%04d";
constexpr const char* kDevKitUpgradeTemplate = "%2dE4C7D9-1B3A-4F58-8C62-5D90E7A%04d0";

std::string fixedPart(int value) {
    return value < 0 ? std::string() : std::to_string(value);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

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
        std::string* digits = t == 'M'   ? &major
                              : t == 'N' ? &minor
                              : t == 'O' ? &micro
                              : t == 'U' ? &update
                                         : nullptr;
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
    const char* format = type == 0   ? kRuntimeUpgradeTemplate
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
