#pragma once
// Installs the auto-update component that comes with the installer: finds
// which component is installed and whether it is whole, refuses to replace
// one that is as new or newer, carries the user's update schedule and
// notification choice over from the old component (its own settings
// layout) to the new one, removes the old component and installs the new
// one. Nothing here throws to the caller except doInstall: the main
// sequence gets a result code and goes on.

#include <cstdint>
#include <string>

#include "products/version.h"

namespace au {

// Build settings of the component this installer carries.
inline constexpr char kBundledVersion[] = "2.8.60.27";
// Components of this version and later keep their settings in the current
// layout, older ones in the legacy layout.
inline constexpr char kLayoutThreshold[] = "2.8.0.0";
// The same for every release of the component.
inline constexpr char kProductCode[] = "{9E4B2C71-3A5D-4C8E-B0F2-7A6D5C4B3A21}";
// Where a component that its package does not describe keeps its version
// (HKLM, 32-bit view, REG_SZ).
inline constexpr char kVersionKey[] = "SOFTWARE\\KovaSoft\\Auto Update";
inline constexpr char kVersionValue[] = "AUVersion";
// Below the common program files folder (the 32-bit one on a 64-bit
// Windows).
inline constexpr char kComponentSubfolder[] = "Kova\\Kova Update";
// Checked in this order.
inline constexpr const char* kExecutables[] = {"kucheck.exe", "kusched.exe", "kaureg.exe"};

// The component folder, created when missing.
std::string componentFolder();

struct InstalledState {
    enum : std::int32_t { None = 0, Installed = 1, Damaged = 2 };

    FourPartVersion version;  // all 0 and empty when none was found
    std::int32_t state = None;

    // The installed component: its version from its package, else from the
    // registry value; state 1 when all three executables are in the
    // component folder, 2 when one is missing, 0 when no version is known.
    static InstalledState detect() noexcept;
    // "2.8.60.27" for an installed component, "XX" otherwise, as the pings
    // report it.
    std::string pingText() const;
};

namespace msi {

// The results of install.
inline constexpr int kInstalled = 0;
inline constexpr int kNotUpgradeable = -2;
inline constexpr int kFailed = -1;

struct install {
    std::string packagePath;        // the unpacked auto-update package
    bool autoUpdateEnabled = true;  // off: the component is installed switched off

    // 0 installed; -2 the installed component is as new or newer (nothing
    // changed); a Windows Installer code when removal or installation
    // failed with one; -1 for any other failure.
    int operator()() noexcept;
    // Installs the package; throws ::msi::Error on failure.
    void doInstall();
};

struct uninstall {
    // Removes the installed component (first version number 2 or more);
    // failures are logged and nothing else.
    void operator()() noexcept;
};

}  // namespace msi

}  // namespace au
