#pragma once
// Checks the installer makes on the machine before it installs: another
// installer running (the install flag), free disk space, and launchers an
// older release left in the system folders.

#include <cstdint>
#include <string>
#include <string_view>

// "<user shell folder>\Corvid\Kova\KOVA_INSTALL_FLAG", its folders created;
// empty (and logged) when a folder cannot be made.
std::string installFlagPath();
// True while another live installer holds the flag. A flag left by a killed
// installer is removed here and does not count.
bool isInstallInProgress();
// Takes the flag for this process until clearInstallFlag or exit.
bool setInstallFlag();
void clearInstallFlag();

// At least 15 MiB free for the caller on the drive `root` ("C:\"); passes
// when the free space cannot be read.
bool hasEnoughDiskSpace(std::string_view root);

// Room on the drive `root` for `bytes` more than the 15 MiB the first check
// asks for; passes when the free space cannot be read.
bool hasRoomFor(std::string_view root, std::uint64_t bytes);

// Deletes kova.exe, kovaw.exe and kovaws.exe of newer families from the
// system folders (at the next restart when in use).
void removeStaleLaunchers();
