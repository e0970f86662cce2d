#include "products/installed_kova.h"

#include <algorithm>
#include <stdexcept>

#include "base/errors.h"
#include "base/logger.h"
#include "config/install_config_data.h"

bool InstalledKova::uninstall(msi::ActionData& data) const {
    try {
        if (uninstaller == nullptr) {
            // Records read from a package carry no uninstaller; removing one
            // is a caller's mistake, reported rather than followed.
            KDS_ERROR("No uninstaller for " << productCode.toString() << " Kova installation");
            return false;
        }
        data.productCode = productCode;
        uninstaller->removeProduct(data);
        return true;
    }
    KDS_CATCH_ALL_AND_LOG
    return false;
}

const char* installedKovaTypeName(int type) noexcept {
    switch (type) {
        case 0:
            return "KRT";
        case 1:
            return "KDK";
        case 2:
            return "KOVA_GFX";
        default:
            return "Unknown";
    }
}

bool standardOrderBefore(const InstalledKova& a, const InstalledKova& b) {
    if (a.version != b.version) return a.version > b.version;
    if (a.bits != b.bits) return a.bits > b.bits;
    return a.type > b.type;
}

std::size_t itemIndex(int type, int bits) {
    if ((type == 0 || type == 1) && (bits == 32 || bits == 64)) {
        return static_cast<std::size_t>(type * 2 + (bits == 64 ? 1 : 0));
    }
    KDS_THROW(std::invalid_argument, "Unexpected 'tag'");
}

KovaTable newestPerKind(const std::vector<InstalledKova>& list) {
    KovaTable table{};
    for (const InstalledKova& k : list) {
        if ((k.type != 0 && k.type != 1) || (k.bits != 32 && k.bits != 64)) continue;
        const InstalledKova*& slot = table[itemIndex(k.type, k.bits)];
        if (slot == nullptr || slot->version < k.version) slot = &k;
    }
    return table;
}

namespace {

KovaTable copySlots(const KovaTable& table, std::initializer_list<std::pair<int, int>> slots) {
    KovaTable out{};
    for (const auto& [type, bits] : slots) {
        out[itemIndex(type, bits)] = table[itemIndex(type, bits)];
    }
    return out;
}

}  // namespace

KovaTable keepRuntimes(const KovaTable& table) {
    return copySlots(table, {{0, 32}, {0, 64}});
}
KovaTable keep32Bit(const KovaTable& table) {
    return copySlots(table, {{0, 32}, {1, 32}});
}
KovaTable keepType(int type, const KovaTable& table) {
    return copySlots(table, {{type, 32}, {type, 64}});
}
KovaTable keepBits(const KovaTable& table, int bits) {
    return copySlots(table, {{0, bits}, {1, bits}});
}

const InstalledKova* firstPresent(const KovaTable& table) {
    for (const InstalledKova* k : table) {
        if (k != nullptr) return k;
    }
    return nullptr;
}

const InstalledKova* preferredFor(int type, const KovaTable& table, int bits) {
    const int t = type == 0 ? 0 : 1;
    const int t2 = type == 1 ? 0 : 1;
    const int b = bits == 32 ? 32 : 64;
    const int b2 = bits == 64 ? 32 : 64;
    for (const auto& [ty, bi] : {std::pair{t, b}, {t, b2}, {t2, b}, {t2, b2}}) {
        if (const InstalledKova* k = table[itemIndex(ty, bi)]) return k;
    }
    return nullptr;
}

bool includesPublicRuntimeFeature(const InstallConfigData& options) {
    const std::string addLocal = options.isStringOptionSet(InstallConfigData::ADDLOCAL)
                                     ? options.getStringOptionAcp(InstallConfigData::ADDLOCAL)
                                     : std::string("ALL");
    return addLocal == "ALL" || addLocal.find("PublickrtFeature") != std::string::npos;
}

ReinstallDecision analyzeReinstall(const Bundle& build, const std::vector<InstalledKova>& installed,
                                   const InstallConfigData& options) {
    return analyzeReinstall(build, installed, options.getBoolOption(InstallConfigData::STATIC),
                            includesPublicRuntimeFeature(options));
}

namespace {

// Scheme tag, major and minor; other schemes throw "unknown version tag".
KovaVersion family(const KovaVersion& v) {
    if (v.tag() != KovaVersionDetails::kLegacyTag && v.tag() != KovaVersionDetails::kKep223Tag) {
        KovaVersion::throwUnrecognizedVersionType();
    }
    return v.truncated(3);
}

}  // namespace

ReinstallDecision analyzeReinstall(const Bundle& build, const std::vector<InstalledKova>& installed,
                                   bool staticOption, bool publicRuntimeFeature) {
    const KovaVersion& V = build.version;
    const KovaVersion R = V.release();
    const KovaVersion F = family(V);
    const bool runtimeBuild = build.type == 0;
    const bool staticRequested = runtimeBuild && staticOption;

    std::vector<InstalledKova> candidates;
    for (const InstalledKova& k : installed) {
        if (k.version.truncated(3) != F || k.bits != build.bits) continue;
        if (runtimeBuild && k.type == 1) continue;
        candidates.push_back(k);
    }

    const auto releaseOf = [](const InstalledKova& k) { return k.version.release(); };
    bool newer = false;
    bool newerDevKit = false;
    for (const InstalledKova& k : candidates) {
        if (releaseOf(k) == R && k.version > V) {
            newer = true;
            newerDevKit = newerDevKit || k.type == 1;
        }
    }
    if (newer && (runtimeBuild || newerDevKit)) {
        return {2, {}};
    }

    const bool staticSame = std::any_of(candidates.begin(), candidates.end(), [&](const auto& k) {
        return k.type == 0 && k.mode == kModeStatic && releaseOf(k) == R;
    });
    if (runtimeBuild && !staticRequested && staticSame) {
        return {1, {}};
    }

    int kind = 4;
    if (runtimeBuild) {
        kind = 3;
    } else if (build.type == 1) {
        kind = !publicRuntimeFeature || staticSame ? 5 : 4;
    }

    std::vector<InstalledKova> toRemove;
    for (const InstalledKova& k : candidates) {
        if (k.version > V) continue;
        if (kind == 5 && k.type == 0) continue;
        if (!staticRequested && k.type == 0 && k.mode == kModeStatic) continue;
        if (releaseOf(k) != R) continue;
        toRemove.push_back(k);
    }
    std::stable_sort(toRemove.begin(), toRemove.end(), standardOrderBefore);
    std::stable_partition(toRemove.begin(), toRemove.end(),
                          [](const InstalledKova& k) { return k.type == 0; });
    return {kind, std::move(toRemove)};
}
