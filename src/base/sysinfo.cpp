#include "base/sysinfo.h"

#include <cstdio>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/platform.h"
#include "machine/machine.h"
#include "machine/registry_store.h"

int SysInfo::versionClass(unsigned major, unsigned minor) noexcept {
    return machine::osVersionClass(major, minor);
}

std::string SysInfo::osNameOf(const OsVersion& v) {
    return machine::osName(v.major, v.minor, v.servicePack, v.server);
}

const SysInfo::OsVersion& SysInfo::osVersion() {
    static const OsVersion version = [] {
        const machine::SystemFacts f = machine::Machine::current().facts();
        OsVersion v{f.major, f.minor, f.build, f.servicePack, f.server};
        KDS_TRACE("OS version " << v.major << "." << v.minor << "." << v.build << " sp"
                                << v.servicePack << (v.server ? " server" : " workstation"));
        return v;
    }();
    return version;
}

std::string SysInfo::arch() { return machine::Machine::current().is64Bit() ? "amd64" : "i586"; }

bool SysInfo::isWow64() {
    return machine::Machine::current().is64Bit() && machine::processIs32Bit();
}

unsigned SysInfo::getProcessorInfo() { return machine::Machine::current().facts().processors; }

std::string SysInfo::getProcessModulePath() {
    std::string path = executablePath();
    if (path.empty()) {
        KDS_THROW(SysError, SysError("GetModuleFileName(NULL) failed", lastSystemError()));
    }
    return path;
}

std::string SysInfo::getUserAppDataLowDir() {
    if (osLevel() <= 1) {
        return SHGetFolderPathAdapter(CSIDL_APPDATA, false);
    }
    const std::string dir = machine::Machine::current().localAppDataLowDir();
    return dir;
}

std::string SysInfo::getSystemWow64Dir() {
    const std::string dir = machine::Machine::current().sysWow64Dir();
    if (dir.empty()) {
        // What a 32-bit Windows answers.
        KDS_ERROR("GetSystemWow64Directory failed with "
                  << systemErrorText(winerr::CallNotImplemented));
    }
    return dir;
}

std::string SysInfo::getPatchCache(int bits) {
    if (bits != 32 && bits != 64) {
        KDS_THROW(std::runtime_error, "getPatchCache() failed, invalid arch passed");
    }
    return SHGetFolderPathAdapter(CSIDL_COMMON_APPDATA, true) + "\\Corvid\\Kova\\" +
           (bits == 32 ? "installcache" : "installcache_x64");
}

std::string SysInfo::SHGetFolderPathAdapter(int csidl, bool create) {
    const machine::Machine& m = machine::Machine::current();
    std::string path;
    switch (csidl & ~CSIDL_FLAG_CREATE) {
        case CSIDL_APPDATA: path = m.appDataDir(); break;
        case CSIDL_LOCAL_APPDATA: path = m.localAppDataDir(); break;
        case CSIDL_COMMON_APPDATA: path = m.commonAppDataDir(); break;
        case CSIDL_WINDOWS: path = m.windowsDir(); break;
        case CSIDL_SYSTEM: path = m.systemDir(); break;
        case CSIDL_SYSTEMX86: path = m.is64Bit() ? m.sysWow64Dir() : m.systemDir(); break;
        case CSIDL_PROGRAM_FILES:
            // A 32-bit program is shown the x86 folder, as Windows does.
            path = machine::processIs32Bit() ? m.programFilesX86Dir() : m.programFilesDir();
            break;
        case CSIDL_PROGRAM_FILESX86: path = m.programFilesX86Dir(); break;
        case CSIDL_PROGRAM_FILES_COMMON:
            path = (machine::processIs32Bit() ? m.programFilesX86Dir() : m.programFilesDir()) +
                   "\\Common Files";
            break;
        case CSIDL_PROGRAM_FILES_COMMONX86: path = m.programFilesX86Dir() + "\\Common Files"; break;
        case CSIDL_PROFILE: path = m.userProfileDir(); break;
        case CSIDL_DESKTOPDIRECTORY: path = m.userProfileDir() + "\\Desktop"; break;
        case CSIDL_INTERNET_CACHE:
            path = m.localAppDataDir() + "\\Microsoft\\Windows\\INetCache";
            break;
        default: break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "SHGetFolderPath(0x%x, mode=%d)", static_cast<unsigned>(csidl),
                  create ? 1 : 0);
    if (path.empty()) {
        // E_INVALIDARG
        KDS_THROW(ComError, ComError(text, static_cast<std::int32_t>(0x80070057u)));
    }
    if (create || (csidl & CSIDL_FLAG_CREATE) != 0) {
        try {
            FileUtils::createDirectory(path);
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
            KDS_THROW(ComError, ComError(text, static_cast<std::int32_t>(0x80070005u)));
        }
    }
    return path;
}
