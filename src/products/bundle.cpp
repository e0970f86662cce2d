#include "products/bundle.h"

#include <stdexcept>

#include "base/errors.h"
#include "base/sysinfo.h"

namespace {

std::string runtimeLegacyName(const KovaVersion& v) {
    const int major = v.component(1);
    const int minor = v.component(2);
    const int update = v.component(3);
    std::string name;
    if (major < 5) {
        return "Kova 2 Runtime Environment, SE v" + v.release().toString();
    }
    if (major == 5) {
        name = "Kovex Runtime Environment 5.0";
    } else if (major == 6) {
        name = minor == 0 && update < 2 ? "Kova(TM) Runtime Environment 6" : "Kova(TM) 6";
    } else if (major == 7) {
        name = minor == 0 && update < 6 ? "Kova(TM) 7" : "Kova 7";
    } else {
        name = "Kova " + std::to_string(major);
    }
    if (update >= 1) {
        name += " Update " + std::to_string(update);
    }
    return name;
}

std::string schemeName(int type, const KovaVersion& v) {
    switch (type) {
        case 0:
            if (v.tag() == KovaVersionDetails::kLegacyTag) return runtimeLegacyName(v);
            if (v.tag() == KovaVersionDetails::kKep223Tag) {
                return "Kova " + std::to_string(v.component(1));
            }
            KovaVersion::throwUnrecognizedVersionType();
        case 1:
            if (v.tag() == KovaVersionDetails::kLegacyTag) {
                std::string name = "Kova SE Development Kit " + std::to_string(v.component(1));
                if (v.component(3) > 0) name += " Update " + std::to_string(v.component(3));
                return name;
            }
            if (v.tag() == KovaVersionDetails::kKep223Tag) {
                return "Kova SE Development Kit " + std::to_string(v.component(1));
            }
            KovaVersion::throwUnrecognizedVersionType();
        case 2: {
            const KovaGfxVersion gfx(v);
            return "KovaGfx " + (gfx.component(1) == 0 && gfx.component(2) == 0 ? std::string("2.0")
                                                                                : gfx.toString());
        }
        default:
            Bundle::throwUnexpectedType(type, v);
    }
}

}  // namespace

std::string Bundle::displayName() const {
    std::string name = schemeName(type, version);
    if (bits == 64) {
        name += " (64-bit)";
    }
    return name;
}

std::string Bundle::registryKey() const {
    const char* base = type == 0   ? "Software\\KovaSoft\\Kova Runtime Environment"
                       : type == 1 ? "Software\\KovaSoft\\Kova Development Kit"
                                   : nullptr;
    if (base == nullptr) {
        throwUnexpectedType(type, version);
    }
    return std::string(base) + "\\" + version.release().toString();
}

void Bundle::throwUnexpectedType(int type, const KovaVersion& version) {
    std::string text;
    try {
        text = version.toString();
    } catch (const std::exception&) {
        text = version.text();
    }
    KDS_THROW(std::runtime_error, "Unexpected type" + std::to_string(type) + " of " + text);
}

const Bundle& Bundle::thisBuild() {
    static const Bundle build{0, SysInfo::arch() == "amd64" && !SysInfo::isWow64() ? 64 : 32,
                              KovaVersion(kBuildFullVersion)};
    return build;
}

Registry getRootKey(int bits) {
    if (bits == 32) return Registry::localMachine(KEY_WOW64_32KEY);
    if (bits == 64) return Registry::localMachine(KEY_WOW64_64KEY);
    KDS_THROW(std::runtime_error, "Unexpected bundle arch: " + std::to_string(bits));
}
