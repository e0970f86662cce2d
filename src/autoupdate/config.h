#pragma once
// The auto-update component's update settings as typed values: when it
// checks for updates (the schedule) and whether it asks before downloading
// or before installing (the notification type). Readers never fail: a
// setting that is missing, unreadable or inconsistent is reset (a fresh
// random schedule, notification before download) and the reset is logged.
// Writers throw, since the caller must know the component did not get its
// settings. Setting values never reach the log.

#include <cstdint>

#include "autoupdate/reg_data.h"

namespace au {

struct Schedule {
    std::uint32_t frequency = 0;       // "Frequency"
    std::uint32_t updateSchedule = 0;  // "UpdateSchedule"
    std::uint32_t updateMin = 0;       // "UpdateMin"

    bool operator==(const Schedule&) const = default;
};

// A fresh schedule at a random time: one day-of-week bit in each of the two
// low bytes, an hour and a minute. Drawn from a generator seeded once per
// process from the system's entropy, so that machines do not all check at
// the same moment.
Schedule randomSchedule();

// 0: notify before download; 1: notify before install.
namespace notify {
inline constexpr std::uint32_t BeforeDownload = 0;
inline constexpr std::uint32_t BeforeInstall = 1;
}  // namespace notify

class Config {
public:
    // `currentLayout` 1 for components 2.8.0.0 and later, 0 for older ones.
    // No registry access yet.
    explicit Config(std::uint32_t currentLayout)
        : regData_(currentLayout), currentLayout_(currentLayout) {}
    virtual ~Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    std::uint32_t getValue(const SettingDescriptor& descriptor) {
        return regData_.getValue(descriptor);
    }
    void setValue(const SettingDescriptor& descriptor, std::uint32_t value) {
        regData_.setValue(descriptor, value);
    }

    // The stored schedule; when it cannot be read, a random one, which is
    // also written here. *ok (when given) says false only when that write
    // failed too.
    Schedule getSchedule(bool* ok) noexcept;
    // Writes "Frequency", "UpdateSchedule" and "UpdateMin" in this order.
    void setSchedule(const Schedule& schedule);

    // 0 or 1; an unreadable or inconsistent pair is reset to 0.
    std::uint32_t getNotifyType() noexcept;
    // Throws std::runtime_error "unknown notifyType" for a type other than 0
    // or 1, before writing anything.
    void setNotifyType(std::uint32_t type);

    std::uint32_t currentLayout() const noexcept { return currentLayout_; }

private:
    RegData regData_;
    std::uint32_t currentLayout_;
};

}  // namespace au
