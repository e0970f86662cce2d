#pragma once
// Where the auto-update component keeps each of its settings in the
// registry (32-bit view) and how each is stored: as a plain REG_DWORD, as a
// blob protected for the current user (REG_BINARY), or as the Base64 text of
// a blob protected for the machine (REG_SZ). RegData reads and writes one
// 32-bit setting at a time in the current layout or in the legacy layout of
// older components (one key up, everything plain). It opens each key on
// first use and keeps it; it never creates a key, so a write where the
// component has no key fails. Failures are logged and thrown; neither the
// values read nor the protected data ever reach the log.

#include <array>
#include <cstdint>
#include <optional>

#include "base/registry.h"

namespace au {

// One setting: a registry location (0 to 3), its value name and its
// storage encoding (0 plain, 1 protected for the user, 2 protected for the
// machine as Base64 text).
struct SettingDescriptor {
    std::uint32_t location;
    const char* valueName;
    std::uint32_t encryptionType;
};

namespace location {
inline constexpr std::uint32_t Policy = 0;         // HKLM ...\Kova Update\Policy
inline constexpr std::uint32_t PolicyKucheck = 1;  // HKLM ...\Kova Update\Policy\kucheck
inline constexpr std::uint32_t UserPolicy = 2;     // HKCU ...\Kova Update\Policy
inline constexpr std::uint32_t Vendor = 3;         // HKLM SOFTWARE\KovaSoft
inline constexpr std::uint32_t Count = 4;
}  // namespace location

namespace encryption {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t User = 1;
inline constexpr std::uint32_t MachineBase64 = 2;
}  // namespace encryption

// The settings the installer carries from one component to the next.
inline constexpr SettingDescriptor kFrequency{location::PolicyKucheck, "Frequency",
                                              encryption::MachineBase64};
inline constexpr SettingDescriptor kUpdateSchedule{location::PolicyKucheck, "UpdateSchedule",
                                                   encryption::MachineBase64};
inline constexpr SettingDescriptor kUpdateMin{location::PolicyKucheck, "UpdateMin",
                                              encryption::MachineBase64};
inline constexpr SettingDescriptor kNotifyDownload{location::PolicyKucheck, "NotifyDownload",
                                                   encryption::None};
inline constexpr SettingDescriptor kNotifyInstall{location::PolicyKucheck, "NotifyInstall",
                                                  encryption::None};
inline constexpr std::array<SettingDescriptor, 5> kSettingTable{
    kFrequency, kUpdateSchedule, kUpdateMin, kNotifyDownload, kNotifyInstall};

// The root hive and key of a location: "HKEY_LOCAL_MACHINE" and
// "SOFTWARE\KovaSoft\Kova Update\Policy" for 0. Throws std::logic_error
// "unknown reg location" outside 0 to 3.
const char* locationRootName(std::uint32_t location);
const char* locationKey(std::uint32_t location);

class RegData {
public:
    // No registry access yet. `currentLayout` 0 maps every access to the
    // legacy layout.
    explicit RegData(std::uint32_t currentLayout) : currentLayout_(currentLayout) {}

    // Throw std::logic_error for an unknown location or encoding,
    // std::runtime_error for a value that does not convert, and the
    // registry's error for a missing key or value; each logged at ERROR
    // first.
    std::uint32_t getValue(const SettingDescriptor& descriptor);
    void setValue(const SettingDescriptor& descriptor, std::uint32_t value);

    // The descriptor as it is used in this layout.
    SettingDescriptor effective(const SettingDescriptor& descriptor) const noexcept;
    std::uint32_t currentLayout() const noexcept { return currentLayout_; }

private:
    const Registry& key(std::uint32_t location, Registry::Mode mode);

    std::uint32_t currentLayout_;
    // Read and write key of each location, in location order.
    std::array<std::optional<Registry>, 2 * location::Count> keys_;
};

}  // namespace au
