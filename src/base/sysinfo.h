#pragma once
// Operating-system facts of the machine the program runs on.

#include <string>

// Shell folder ids (CSIDL) with their Windows values.
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_DRIVES = 0x0011;
inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_INTERNET_CACHE = 0x0020;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;
inline constexpr int CSIDL_SYSTEMX86 = 0x0029;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 0x002A;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
inline constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002C;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;

class SysInfo {
public:
    struct OsVersion {
        unsigned major = 0;
        unsigned minor = 0;
        unsigned build = 0;
        unsigned servicePack = 0;  // major number
        bool server = false;
    };

    // The version class 0 to 6 of a Windows version (1 XP/2003, 2 Vista,
    // 3 Windows 7, 4 Windows 8, 5 Windows 8.1, 6 later, 0 anything else).
    static int versionClass(unsigned major, unsigned minor) noexcept;
    // "winxp", "win2008R2", "10.0", ... with "-sp<N>" for a service pack.
    static std::string osNameOf(const OsVersion& version);

    // The running machine's version, read once.
    static const OsVersion& osVersion();
    static int osLevel() { return versionClass(osVersion().major, osVersion().minor); }
    static std::string osName() { return osNameOf(osVersion()); }
    // "amd64" on a 64-bit Windows, otherwise "i586".
    static std::string arch();
    // A 32-bit program on a 64-bit Windows.
    static bool isWow64();
    // Logical processors.
    static unsigned getProcessorInfo();
    // The executable's own path (a host path: the program lives outside the
    // machine). Throws SysError "GetModuleFileName(NULL) failed".
    static std::string getProcessModulePath();
    // LocalLow on Vista and later, the roaming application data before.
    static std::string getUserAppDataLowDir();
    // GetSystemWow64Directory; empty (and logged) on a 32-bit Windows.
    static std::string getSystemWow64Dir();
    // <common app data>\Corvid\Kova\installcache[_x64] for 32 or 64.
    static std::string getPatchCache(int bits);
    // SHGetFolderPath for `csidl` (CSIDL_FLAG_CREATE or `create` creates
    // it). Throws ComError "SHGetFolderPath(0x<csidl>, mode=<create>)".
    static std::string SHGetFolderPathAdapter(int csidl, bool create);
};
