#pragma once
// A product kind and version (`Bundle`) with its display name and registry
// key, and the registry root of a bitness. The installer's own build is one
// process-wide Bundle.
//
// It refuses: product types and version schemes it has no name for, and
// bitnesses other than 32 and 64 (all thrown).

#include <string>

#include "base/registry.h"
#include "products/kova_version.h"

struct Bundle {
    int type = 0;  // 0 runtime, 1 development kit, 2 graphics toolkit
    int bits = 32;
    KovaVersion version;

    // "Kova 8 Update 60 (64-bit)", ...
    std::string displayName() const;
    // "Software\KovaSoft\Kova Runtime Environment\1.8.0_60", ...
    std::string registryKey() const;

    [[noreturn]] static void throwUnexpectedType(int type, const KovaVersion& version);

    // The installer's own build: a runtime of the build's full version, 64-bit
    // when the process runs natively on a 64-bit Windows.
    static const Bundle& thisBuild();
};

// The build's full version text.
inline constexpr const char* kBuildFullVersion = "1.8.0_60-b27";

// HKEY_LOCAL_MACHINE in the 32-bit view for 32 and the 64-bit view for 64;
// other values throw "Unexpected bundle arch: <bits>".
Registry getRootKey(int bits);
