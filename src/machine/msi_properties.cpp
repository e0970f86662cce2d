// The properties a machine gives every install, and the texts of action
// starts.
#include <ctime>
#include <map>

#include "machine/msi_engine.h"

namespace machine::msi {

namespace {

std::string slash(std::string path) {
    if (path.empty() || path.back() != '\\') path += '\\';
    return path;
}

}  // namespace

std::string localTime(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

Properties machineProperties(Machine& m) {
    Properties p;
    const bool is64 = m.is64Bit();
    p["ProgramFilesFolder"] = slash(m.programFilesX86Dir());
    if (is64) {
        p["ProgramFiles64Folder"] = slash(m.programFilesDir());
        p["CommonFiles64Folder"] = slash(m.programFilesDir() + "\\Common Files");
        p["System64Folder"] = slash(m.systemDir());
        p["VersionNT64"] = "603";
        p["Msix64"] = "603";
    }
    p["CommonFilesFolder"] = slash(m.programFilesX86Dir() + "\\Common Files");
    p["WindowsFolder"] = slash(m.windowsDir());
    p["SystemFolder"] = slash(is64 ? m.sysWow64Dir() : m.systemDir());
    p["CommonAppDataFolder"] = slash(m.commonAppDataDir());
    p["AppDataFolder"] = slash(m.appDataDir());
    p["LocalAppDataFolder"] = slash(m.localAppDataDir());
    p["TempFolder"] = m.tempPath();
    p["WindowsVolume"] = "C:\\";
    p["VersionNT"] = "603";
    p["Privileged"] = "1";
    p["ALLUSERS"] = "1";
    p["LogonUser"] = m.userName();
    return p;
}

std::string actionDescription(const std::string& action) {
    static const std::map<std::string, std::string> texts = {
        {"CostInitialize", "Computing space requirements"},
        {"FileCost", "Computing space requirements"},
        {"CostFinalize", "Computing space requirements"},
        {"InstallValidate", "Validating install"},
        {"CreateFolders", "Creating folders"},
        {"InstallFiles", "Copying new files"},
        {"WriteRegistryValues", "Writing system registry values"},
        {"RemoveRegistryValues", "Removing system registry values"},
        {"RemoveFiles", "Removing files"},
        {"RemoveFolders", "Removing folders"},
        {"RegisterUser", "Registering user"},
        {"RegisterProduct", "Registering product"},
        {"PublishFeatures", "Publishing Product Features"},
        {"PublishProduct", "Publishing product information"},
    };
    const auto it = texts.find(action);
    return it != texts.end() ? it->second : std::string();
}

std::string actionStartText(const std::string& action, const std::string& description) {
    return "Action " + localTime("%H:%M:%S") + ": " + action + ". " + description;
}

}  // namespace machine::msi
