#pragma once
// Free space of a machine drive, as GetDiskFreeSpaceEx reports it: the free
// bytes of the host file system behind the drive. A machine can report less
// than that (never more), so tests can run a drive out of space: the setting
// is the file <root>/disk-free-bytes holding a decimal byte count.

#include <cstdint>
#include <string_view>

namespace machine {

// Free bytes available to the caller on the drive of `windowsPath` (a drive
// root such as "C:\"). Returns 0 or a Win32 error code (3 for a path of no
// drive of this machine).
unsigned long diskFreeBytes(std::string_view windowsPath, std::uint64_t* freeBytes);

// Sets (or with no value removes) the machine's limit on reported free space.
void setDiskFreeLimit(const std::uint64_t* limitBytes);

}  // namespace machine
