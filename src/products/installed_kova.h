#pragma once
// One installed product of the line as the detection describes it
// (`InstalledKova`), the object that removes it, the standard order of such
// records, the four-slot per-kind table and the reinstall analysis that
// decides before an installation what must be removed first.
//
// It refuses: removing a record that has no uninstaller (false, logged);
// per-kind slots other than runtimes and development kits of 32 and 64 bits.

#include <array>
#include <string>
#include <vector>

#include "base/guid.h"
#include "msi/action_data.h"
#include "products/bundle.h"
#include "products/kova_version.h"

class InstallConfigData;

class ProductUninstaller {
public:
    virtual ~ProductUninstaller() = default;
    // Removes the product named by the data's product code.
    virtual void removeProduct(msi::ActionData& data) = 0;
};

inline constexpr int kModeOrdinary = 10;
inline constexpr int kModeStatic = 20;
inline constexpr int kModeNone = -10;

struct InstalledKova {
    int type = 0;  // 0 runtime, 1 development kit, 2 graphics toolkit
    int bits = 32;
    KovaVersion version;
    int mode = kModeNone;  // 10 ordinary runtime, 20 static runtime, -10 others
    Guid productCode;
    std::string home;                           // absolute, no trailing separator; may be empty
    ProductUninstaller* uninstaller = nullptr;  // not owned

    // Removes the product; true when the removal returned normally. Never
    // throws: failures are logged and give false.
    bool uninstall(msi::ActionData& data) const;

    Bundle bundle() const { return Bundle{type, bits, version}; }
    std::string displayName() const { return bundle().displayName(); }
};

// "KRT", "KDK", "KOVA_GFX", "Unknown".
const char* installedKovaTypeName(int type) noexcept;

// The standard order: greater version first, then 64 before 32 bits, then
// the greater type.
bool standardOrderBefore(const InstalledKova& a, const InstalledKova& b);

// Four slots, one per (type, bits): (0,32) (0,64) (1,32) (1,64).
using KovaTable = std::array<const InstalledKova*, 4>;
// Throws std::invalid_argument "Unexpected 'tag'" for any other pair.
std::size_t itemIndex(int type, int bits);
// The pointers point into `list`.
KovaTable newestPerKind(const std::vector<InstalledKova>& list);
KovaTable keepRuntimes(const KovaTable& table);
KovaTable keep32Bit(const KovaTable& table);
KovaTable keepType(int type, const KovaTable& table);
KovaTable keepBits(const KovaTable& table, int bits);
const InstalledKova* firstPresent(const KovaTable& table);
const InstalledKova* preferredFor(int type, const KovaTable& table, int bits);

struct ReinstallDecision {
    int kind = 0;  // 1 static same release, 2 newer build, 3-5 installable
    std::vector<InstalledKova> toRemove;
};

// Whether ADDLOCAL (or "ALL" when it is not set) selects the public
// runtime feature.
bool includesPublicRuntimeFeature(const InstallConfigData& options);

// `installed` is what detect(0x33) found.
ReinstallDecision analyzeReinstall(const Bundle& build, const std::vector<InstalledKova>& installed,
                                   const InstallConfigData& options);
// The same with the two options already read.
ReinstallDecision analyzeReinstall(const Bundle& build, const std::vector<InstalledKova>& installed,
                                   bool staticOption, bool publicRuntimeFeature);
