// Parses arbitrary text as a product version and as a four-part version.
// A text that parses must print back to the same components.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/logger.h"
#include "products/kova_version.h"
#include "products/version.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::instance().setPath("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const KovaVersion v(text);
        if (v.tag() < 1 || v.tag() > 3) {
            std::abort();
        }
        for (std::int32_t c : v.components()) {
            if (c < 0) {
                std::abort();  // a parsed component is never "absent"
            }
        }
        const KovaVersion printed(v.toString());
        if (!(printed == v)) {
            std::abort();
        }
        if (v.tag() != KovaVersionDetails::kKovaGfxTag) {
            const KovaVersion release = v.release();
            if (!(release < v) || release.countComponents() >= v.countComponents()) {
                std::abort();
            }
            (void)release.toString();
        }
        for (std::size_t first = 0; first <= 6; ++first) {
            if (v.truncated(first).countComponents() != first) {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
    }
    try {
        const FourPartVersion v(text);
        if (v.countComponents() != 4) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
