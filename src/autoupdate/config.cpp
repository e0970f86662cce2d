#include "autoupdate/config.h"

#include <array>
#include <random>
#include <stdexcept>

#include "base/errors.h"
#include "base/logger.h"
#include "base/platform.h"

namespace au {

namespace {

// Seeded from the system's entropy: an unseeded generator would give every
// machine the same "random" time and send them all to the update server at
// once. One per thread, so no thread waits for another; a copy of the
// process (fork) seeds its own rather than repeating its parent's draws.
std::mt19937& generator() {
    struct Seeded {
        std::uint32_t pid = 0;
        std::mt19937 gen;
    };
    thread_local Seeded seeded;
    if (seeded.pid != currentProcessId()) {
        std::random_device rd;
        std::array<std::uint32_t, 8> words{};
        for (auto& w : words) w = rd();
        std::seed_seq seq(words.begin(), words.end());
        seeded.gen.seed(seq);
        seeded.pid = currentProcessId();
    }
    return seeded.gen;
}

std::uint32_t draw(std::uint32_t below) {
    return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(generator());
}

}  // namespace

Schedule randomSchedule() {
    const std::uint32_t d1 = draw(7);
    const std::uint32_t d2 = draw(7);
    const std::uint32_t hour = draw(24);
    const std::uint32_t minute = draw(60);
    Schedule s;
    s.frequency = ((1u << d1) & 0xFFu) | (((1u << d2) & 0xFFu) << 8);
    s.updateSchedule = hour;
    s.updateMin = minute;
    return s;
}

Schedule Config::getSchedule(bool* ok) noexcept {
    if (ok != nullptr) *ok = true;
    try {
        Schedule s;
        s.frequency = getValue(kFrequency);
        s.updateSchedule = getValue(kUpdateSchedule);
        s.updateMin = getValue(kUpdateMin);
        return s;
    } catch (const std::exception& e) {
        KDS_ERROR("getSchedule failed: " << e.what() << ", rescheduling");
    } catch (...) {
        KDS_ERROR("getSchedule failed: unknown exception, rescheduling");
    }
    Schedule s;
    try {
        s = randomSchedule();
        setSchedule(s);
    } catch (...) {
        // setValue has logged why.
        if (ok != nullptr) *ok = false;
    }
    return s;
}

void Config::setSchedule(const Schedule& schedule) {
    setValue(kFrequency, schedule.frequency);
    setValue(kUpdateSchedule, schedule.updateSchedule);
    setValue(kUpdateMin, schedule.updateMin);
}

std::uint32_t Config::getNotifyType() noexcept {
    try {
        const std::uint32_t download = getValue(kNotifyDownload);
        const std::uint32_t install = getValue(kNotifyInstall);
        if ((download == 0) == (install == 0)) {
            KDS_THROW(std::runtime_error, "inconsistent data");
        }
        return install != 0 ? notify::BeforeInstall : notify::BeforeDownload;
    } catch (const std::exception& e) {
        KDS_ERROR("getNotifyType failed: " << e.what() << ", reset to default");
    } catch (...) {
        KDS_ERROR("getNotifyType failed: unknown exception, reset to default");
    }
    try {
        setNotifyType(notify::BeforeDownload);
    } catch (...) {
        // setValue has logged why; the default stands for this run.
    }
    return notify::BeforeDownload;
}

void Config::setNotifyType(std::uint32_t type) {
    if (type != notify::BeforeDownload && type != notify::BeforeInstall) {
        KDS_ERROR("setNotifyType: unknown value: " << type);
        KDS_THROW(std::runtime_error, "unknown notifyType");
    }
    setValue(kNotifyDownload, type == notify::BeforeDownload ? 1 : 0);
    setValue(kNotifyInstall, type == notify::BeforeInstall ? 1 : 0);
}

}  // namespace au
