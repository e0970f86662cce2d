#include "driver/machine_checks.h"

#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/flag_file.h"
#include "base/logger.h"
#include "base/sysinfo.h"
#include "machine/disk_space.h"

namespace {

FlagFile& installFlag() {
    static FlagFile flag;
    return flag;
}

constexpr std::uint64_t kMinimumFreeMiB = 15;

}  // namespace

std::string installFlagPath() {
    std::string folder;
    try {
        folder = SysInfo::getUserAppDataLowDir();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return {};
    }
    for (const char* level : {"Corvid", "Kova"}) {
        folder = FileUtils::join(folder, level);
        if (!FileUtils::directoryExists(folder)) {
            try {
                FileUtils::createDirectory(folder);
            } catch (const SysError& e) {
                logit("Fail to create directory " + folder + ", ErrorCode is " + std::to_string(e.code()));
                return {};
            } catch (const std::exception& e) {
                logit("Fail to create directory " + folder + ", ErrorCode is " +
                      std::to_string(winerr::AccessDenied));
                KDS_LOG_CAUGHT(e);
                return {};
            }
        }
    }
    return FileUtils::join(folder, "KOVA_INSTALL_FLAG");
}

bool isInstallInProgress() {
    const std::string path = installFlagPath();
    if (path.empty()) {
        return false;
    }
    const unsigned long rc = FlagFile::tryDelete(path);
    return rc == winerr::AccessDenied || rc == winerr::SharingViolation || rc == 33 /* lock violation */;
}

bool setInstallFlag() {
    const std::string path = installFlagPath();
    const unsigned long rc = path.empty() ? winerr::PathNotFound : installFlag().acquire(path);
    if (rc != 0) {
        logit("Fail to set installation flag, ErrorCode is " + std::to_string(rc));
        return false;
    }
    return true;
}

void clearInstallFlag() { installFlag().release(); }

bool hasEnoughDiskSpace(std::string_view root) {
    std::uint64_t freeBytes = 0;
    if (machine::diskFreeBytes(root, &freeBytes) != 0) {
        return true;
    }
    // Whole MiB, in 64-bit arithmetic: no drive size can overflow it.
    return freeBytes / (1024 * 1024) >= kMinimumFreeMiB;
}

bool hasRoomFor(std::string_view root, std::uint64_t bytes) {
    std::uint64_t freeBytes = 0;
    if (machine::diskFreeBytes(root, &freeBytes) != 0) {
        return true;
    }
    const std::uint64_t margin = kMinimumFreeMiB * 1024 * 1024;
    return freeBytes >= margin && freeBytes - margin >= bytes;
}

void removeStaleLaunchers() {
    std::vector<std::string> folders;
    try {
        folders.push_back(SysInfo::SHGetFolderPathAdapter(CSIDL_SYSTEM, false));
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    if (SysInfo::arch() == "amd64") {
        const std::string wow = SysInfo::getSystemWow64Dir();
        if (!wow.empty()) folders.push_back(wow);
    }
    struct Rule {
        const char* name;
        unsigned major;        // this major and later
        unsigned buildMajor;   // or this major with build 20 and later
    };
    constexpr Rule rules[] = {{"kova.exe", 9, 8}, {"kovaw.exe", 9, 8}, {"kovaws.exe", 12, 11}};
    for (const auto& folder : folders) {
        for (const auto& rule : rules) {
            const std::string path = FileUtils::join(folder, rule.name);
            if (!FileUtils::fileExists(path)) continue;
            try {
                const FileUtils::Version v = FileUtils::getFileVersion(path);
                if (v.major >= rule.major || (v.major >= rule.buildMajor && v.build >= 20)) {
                    FileUtils::deletePersistentFile(path);
                }
            } catch (const std::exception& e) {
                // One unreadable file must not stop the run.
                KDS_LOG_CAUGHT(e);
            }
        }
    }
}
