#pragma once
// Detection of the product line's installed products: every product the
// trackers report becomes an InstalledKova, its missing facts looked up in
// fixed orders (installer product information, the cached package, the
// uninstall key, the line's own registry key, files of the home folder and
// the runtime archive's manifest). Every lookup is logged.
//
// It refuses: home folders from relative or quoted paths; a product whose
// detection fails is logged and left out, never half reported.

#include <string>
#include <string_view>
#include <vector>

#include "products/installed_kova.h"

// Detection filter bits.
namespace kova_filter {
inline constexpr int Runtimes = 0x01;
inline constexpr int DevKits = 0x02;
inline constexpr int GfxToolkits = 0x04;
inline constexpr int Bits32 = 0x10;
inline constexpr int Bits64 = 0x20;
}  // namespace kova_filter

class KovaEnvironment {
public:
    // The products that pass `filter`, in the trackers' order. Only a
    // failure of the trackers themselves reaches the caller.
    static std::vector<InstalledKova> detect(int filter);
    // The runtimes of one bitness.
    static std::vector<InstalledKova> detectRuntimes(int bits);
    // The installed product whose product code is the package's
    // "ProductCode"; throws when none is installed. The record has no
    // uninstaller.
    static InstalledKova fromMsi(const std::string& packagePath);

    // The folder at or above `path` that holds the product of `type`; empty
    // for a relative path or when no folder does.
    static std::string homeDirFromPath(std::string_view path, int type);
    static bool isProductHome(const std::string& dir, int type);
};

// 32 -> 16, 64 -> 32; others throw "unexpected arch: <bits>".
int toFilterFlags(int bits);

// The process-wide uninstaller that records get when their tracker gave
// none: it removes through the installer with the given data.
ProductUninstaller& defaultUninstaller();
