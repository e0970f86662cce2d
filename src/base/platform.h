#pragma once
// Process facts the foundation needs from the operating system. The header
// is platform-free; the implementation lives in platform_posix.cpp.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/errors.h"

std::uint32_t currentProcessId() noexcept;
// A number that no other live thread of the machine shares.
std::uint32_t currentThreadId() noexcept;

// The full path of the running executable; empty when it cannot be read.
std::string executablePath();

// The module (library or executable) whose image holds `address`, or null.
ModuleHandle moduleOfAddress(const void* address) noexcept;

struct LocalTime {
    unsigned year, month, day, hour, minute, second, milliseconds;
};
LocalTime localTimeNow() noexcept;

void sleepMilliseconds(unsigned ms) noexcept;
