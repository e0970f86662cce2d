#pragma once
// Helpers shared by the auto-update tests: the component's registry keys
// made and cleared on the test machine, protected values written as the
// component writes them, and the log sent to a file of the test's own.

#include <bitset>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autoupdate/config.h"
#include "base/logger.h"
#include "base/registry.h"
#include "machine/data_protection.h"
#include "machine/machine.h"

namespace au_test {

inline constexpr char kUpdateKey[] = "SOFTWARE\\KovaSoft\\Kova Update";
inline constexpr char kPolicy[] = "SOFTWARE\\KovaSoft\\Kova Update\\Policy";
inline constexpr char kKucheck[] = "SOFTWARE\\KovaSoft\\Kova Update\\Policy\\kucheck";

inline Registry hklm32() { return Registry::localMachine(KEY_WOW64_32KEY); }

// Removes every trace of a component's settings.
inline void clearSettings() {
    if (Registry::keyExists(hklm32(), kUpdateKey)) {
        Registry::open(hklm32(), "SOFTWARE\\KovaSoft", Registry::Write)
            .deleteSubkey("Kova Update", true);
    }
}

inline Registry makeKey(const char* path) { return Registry::create(hklm32(), path); }

// The Base64 text of a blob sealed for the machine, as the component stores
// its schedule.
inline std::string protectedText(std::uint32_t value) {
    const std::vector<std::uint8_t> bytes = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    const machine::DataProtection dp(machine::Machine::current());
    return machine::base64Encode(dp.protect(bytes, machine::DataProtection::Scope::LocalMachine));
}

// The value behind such a text.
inline std::uint32_t openText(const std::string& text) {
    const machine::DataProtection dp(machine::Machine::current());
    const std::vector<std::uint8_t> bytes = dp.unprotect(machine::base64Decode(text));
    EXPECT_EQ(bytes.size(), 4u);
    if (bytes.size() != 4) return 0;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The shape every fresh schedule has: one day in each of the two low bytes
// (bits 0 to 6 and 8 to 14), nothing else, a valid hour and minute.
inline ::testing::AssertionResult hasRandomShape(const au::Schedule& s) {
    const std::uint32_t low = s.frequency & 0xFF;
    const std::uint32_t high = (s.frequency >> 8) & 0xFF;
    if ((s.frequency & 0xFFFF8080u) != 0 || std::bitset<8>(low).count() != 1 ||
        std::bitset<8>(high).count() != 1 || s.updateSchedule > 23 || s.updateMin > 59) {
        return ::testing::AssertionFailure()
               << "frequency " << std::hex << s.frequency << std::dec << " hour "
               << s.updateSchedule << " minute " << s.updateMin;
    }
    return ::testing::AssertionSuccess();
}

// Sends the log to a file of its own while it lives; text() reads it.
class LogCapture {
public:
    LogCapture() : saved_(Logger::instance().path()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name() + ".log";
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::path(::testing::TempDir()) / name;
        std::filesystem::remove(path_);
        Logger::instance().setPath(path_.string());
    }
    ~LogCapture() { Logger::instance().setPath(saved_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
    std::string saved_;
};

}  // namespace au_test
