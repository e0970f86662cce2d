#include "machine/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "machine/installer_service.h"
#include "machine/registry_store.h"

namespace machine {

namespace {

namespace fs = std::filesystem;

const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kProfileList[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
const char kEnvironment[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char kProductOptions[] = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
const char kControlWindows[] = "SYSTEM\\CurrentControlSet\\Control\\Windows";

std::string hostUserName() {
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name[0] != '\0') {
        return pw->pw_name;
    }
    return "User";
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Holds an exclusive flock on a file for the lifetime of the object, so that
// two processes do not create one machine at the same time.
class FileLock {
public:
    explicit FileLock(const fs::path& file) {
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            throw Error("cannot lock machine " + file.string() + ": " + std::strerror(errno), 5);
        }
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

void check(long rc, const std::string& what) {
    if (rc != 0) throw Error("machine registry: " + what, static_cast<unsigned long>(rc));
}

void setString(RegistryStore& reg, const RegKey& key, const char* name, const std::string& v) {
    check(reg.setValue(key, name, REG_SZ, v.c_str(), static_cast<std::uint32_t>(v.size() + 1)),
          std::string("set ") + name);
}

void setDword(RegistryStore& reg, const RegKey& key, const char* name, std::uint32_t v) {
    check(reg.setValue(key, name, REG_DWORD, &v, 4), std::string("set ") + name);
}

RegKey createNative(RegistryStore& reg, const char* path) {
    RegKey key;
    check(reg.createKey(RegKey::root(Hive::LocalMachine), path, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        &key),
          std::string("create ") + path);
    return key;
}

bool readString(RegistryStore& reg, const char* path, const char* name, std::string* out) {
    RegKey key;
    if (reg.openKey(RegKey::root(Hive::LocalMachine), path, KEY_READ | KEY_WOW64_64KEY, &key) != 0) {
        return false;
    }
    RegValue v;
    if (reg.getValue(key, name, &v) != 0 || (v.type != REG_SZ && v.type != REG_EXPAND_SZ)) {
        return false;
    }
    // The stored size says where the text ends, not a terminator.
    out->assign(v.data.begin(), v.data.end());
    if (const auto nul = out->find('\0'); nul != std::string::npos) out->resize(nul);
    return true;
}

bool readDword(RegistryStore& reg, const char* path, const char* name, std::uint32_t* out) {
    RegKey key;
    if (reg.openKey(RegKey::root(Hive::LocalMachine), path, KEY_READ | KEY_WOW64_64KEY, &key) != 0) {
        return false;
    }
    RegValue v;
    if (reg.getValue(key, name, &v) != 0 || v.type != REG_DWORD || v.data.size() != 4) {
        return false;
    }
    std::memcpy(out, v.data.data(), 4);
    return true;
}

unsigned toUnsigned(const std::string& s, unsigned fallback) {
    if (s.empty() || s.size() > 9) return fallback;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return fallback;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

std::string productName(const MachineProfile& s) {
    if (s.major == 5 && s.minor == 1) return "Microsoft Windows XP";
    if (s.major == 5 && s.minor == 2) return s.server ? "Windows Server 2003" : "Windows XP";
    if (s.major == 6 && s.minor == 0) return s.server ? "Windows Server 2008" : "Windows Vista";
    if (s.major == 6 && s.minor == 1) return s.server ? "Windows Server 2008 R2" : "Windows 7";
    if (s.major == 6 && s.minor == 2) return s.server ? "Windows Server 2012" : "Windows 8";
    if (s.major == 6 && s.minor == 3) return s.server ? "Windows Server 2012 R2" : "Windows 8.1";
    return s.server ? "Windows Server" : "Windows " + std::to_string(s.major);
}

// A path component Windows refuses.
bool invalidName(std::string_view part) {
    for (char c : part) {
        if (static_cast<unsigned char>(c) < 32 || std::strchr("<>:\"|?*", c) != nullptr) {
            return true;
        }
    }
    return false;
}

bool inside(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

}  // namespace

int osVersionClass(unsigned major, unsigned minor) noexcept {
    if (major == 5 && (minor == 1 || minor == 2)) return 1;
    if (major == 6 && minor == 0) return 2;
    if (major == 6 && minor == 1) return 3;
    if (major == 6 && minor == 2) return 4;
    if (major == 6 && minor == 3) return 5;
    if (major > 6 || (major == 6 && minor > 3)) return 6;
    return 0;
}

std::string osName(unsigned major, unsigned minor, unsigned servicePack, bool server) {
    std::string name;
    switch (osVersionClass(major, minor)) {
        case 1: name = server ? "win2003" : "winxp"; break;
        case 2: name = server ? "winlong" : "winvista"; break;
        case 3: name = server ? "win2008R2" : "win7"; break;
        case 4: name = server ? "win2012" : "win8"; break;
        case 5: name = server ? "win2012R2" : "win81"; break;
        case 6: name = std::to_string(major) + "." + std::to_string(minor); break;
        default: name = "win32"; break;
    }
    if (servicePack != 0) {
        name += "-sp" + std::to_string(servicePack);
    }
    return name;
}

Machine::Machine(std::filesystem::path root) : Machine(std::move(root), nullptr, false) {}

Machine::Machine(std::filesystem::path root, const MachineProfile* profile, bool mustBeNew)
    : root_(std::move(root)), userName_(hostUserName()) {
    std::error_code ec;
    fs::create_directories(root_ / "drive_c", ec);
    if (ec) {
        throw Error("cannot create machine root " + root_.string() + ": " + ec.message(), 3);
    }
    root_ = fs::canonical(root_);
    FileLock lock(root_ / ".machine.lock");
    registry_ = std::make_unique<RegistryStore>(root_ / "registry", true, "");
    std::string build;
    const bool seeded = readString(*registry_, kCurrentVersion, "CurrentBuildNumber", &build);
    if (seeded && mustBeNew) {
        throw Error("a machine already exists at " + root_.string(), 183);
    }
    if (!seeded) {
        seed(profile != nullptr ? *profile : MachineProfile::newest());
    }
    std::string arch;
    is64_ = !readString(*registry_, kEnvironment, "PROCESSOR_ARCHITECTURE", &arch) ||
            arch == "AMD64";
    registry_->setMachine64(is64_);
    ensureUserProfile();
}

Machine::~Machine() = default;

std::unique_ptr<Machine> Machine::create(std::filesystem::path root, const MachineProfile& profile) {
    return std::unique_ptr<Machine>(new Machine(std::move(root), &profile, true));
}

void Machine::seed(const MachineProfile& profile) {
    RegistryStore& reg = *registry_;
    const RegKey cv = createNative(reg, kCurrentVersion);
    setDword(reg, cv, "CurrentMajorVersionNumber", profile.major);
    setDword(reg, cv, "CurrentMinorVersionNumber", profile.minor);
    // Windows 10 and later still say 6.3 here, for old programs.
    setString(reg, cv, "CurrentVersion",
              profile.major >= 10 ? std::string("6.3")
                               : std::to_string(profile.major) + "." + std::to_string(profile.minor));
    setString(reg, cv, "CurrentBuildNumber", std::to_string(profile.build));
    setString(reg, cv, "CurrentBuild", std::to_string(profile.build));
    setString(reg, cv, "ProductName", productName(profile));
    setString(reg, cv, "InstallationType", profile.server ? "Server" : "Client");
    if (profile.servicePack != 0) {
        setString(reg, cv, "CSDVersion", "Service Pack " + std::to_string(profile.servicePack));
    }
    setDword(reg, createNative(reg, kControlWindows), "CSDVersion", profile.servicePack << 8);
    setString(reg, createNative(reg, kProductOptions), "ProductType",
              profile.server ? "ServerNT" : "WinNT");
    const RegKey env = createNative(reg, kEnvironment);
    setString(reg, env, "PROCESSOR_ARCHITECTURE", profile.is64 ? "AMD64" : "x86");
    setString(reg, env, "OS", "Windows_NT");
    if (profile.processors != 0) {
        setString(reg, env, "NUMBER_OF_PROCESSORS", std::to_string(profile.processors));
    }
    createNative(reg, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    createNative(reg, kProfileList);
    if (profile.is64) {
        createNative(reg, "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    }

    std::vector<std::string> dirs = {"Windows\\System32\\drivers\\etc",
                                     "Windows\\Installer",
                                     "Windows\\Temp",
                                     "Program Files",
                                     "ProgramData",
                                     "Users\\Public"};
    if (profile.is64) {
        dirs.emplace_back("Windows\\SysWOW64");
        dirs.emplace_back("Program Files (x86)");
    }
    for (const auto& d : dirs) {
        std::error_code ec;
        fs::create_directories(hostPath("C:\\" + d), ec);
        if (ec) throw Error("cannot create C:\\" + d + ": " + ec.message(), 3);
    }
    std::error_code ec;
    fs::create_directories(trustStoreDir(), ec);
    // The installer service's message table, present on every Windows.
    std::ofstream(hostPath(systemDir() + "\\msimsg.dll"), std::ios::binary | std::ios::trunc)
        << msi::messageTableText();
}

// Finds or makes the profile of the host's user: a SID of the machine's own
// under ProfileList, and the profile folders.
void Machine::ensureUserProfile() {
    RegistryStore& reg = *registry_;
    const std::string profile = "C:\\Users\\" + userName_;
    RegKey list = createNative(reg, kProfileList);
    std::vector<std::string> sids;
    check(reg.subKeyNames(list, &sids), "enumerate profiles");
    for (const auto& sid : sids) {
        std::string path;
        if (readString(reg, (std::string(kProfileList) + "\\" + sid).c_str(), "ProfileImagePath",
                       &path) &&
            lower(path) == lower(profile)) {
            userSid_ = sid;
            break;
        }
    }
    if (userSid_.empty()) {
        std::string machineSid;
        if (!readString(reg, kProfileList, "MachineSid", &machineSid)) {
            std::random_device rd;
            std::uniform_int_distribution<std::uint32_t> dist(100000000u, 4000000000u);
            machineSid = "S-1-5-21-" + std::to_string(dist(rd)) + "-" + std::to_string(dist(rd)) +
                         "-" + std::to_string(dist(rd));
            setString(reg, list, "MachineSid", machineSid);
        }
        userSid_ = machineSid + "-" + std::to_string(1001 + sids.size());
        const RegKey user = createNative(reg, (std::string(kProfileList) + "\\" + userSid_).c_str());
        setString(reg, user, "ProfileImagePath", profile);
    }
    reg.setUserSid(userSid_);
    for (const auto& d : {"AppData\\Local\\Temp", "AppData\\LocalLow", "AppData\\Roaming"}) {
        std::error_code ec;
        fs::create_directories(hostPath(profile + "\\" + d), ec);
    }
}

SystemFacts Machine::facts() const {
    RegistryStore& reg = *registry_;
    SystemFacts f;
    std::uint32_t v = 0;
    if (readDword(reg, kCurrentVersion, "CurrentMajorVersionNumber", &v)) f.major = v;
    if (readDword(reg, kCurrentVersion, "CurrentMinorVersionNumber", &v)) f.minor = v;
    std::string s;
    if (readString(reg, kCurrentVersion, "CurrentBuildNumber", &s)) f.build = toUnsigned(s, 0);
    if (readDword(reg, kControlWindows, "CSDVersion", &v)) f.servicePack = (v >> 8) & 0xFF;
    if (readString(reg, kProductOptions, "ProductType", &s)) f.server = s != "WinNT";
    f.is64 = is64_;
    const unsigned host = std::max(1u, std::thread::hardware_concurrency());
    f.processors = readString(reg, kEnvironment, "NUMBER_OF_PROCESSORS", &s)
                       ? std::max(1u, toUnsigned(s, host))
                       : host;
    return f;
}

std::filesystem::path Machine::defaultRoot() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return fs::path(data) / "kova" / "machine";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        if (const passwd* pw = getpwuid(geteuid()); pw != nullptr) {
            home = pw->pw_dir;
        }
    }
    return fs::path(home != nullptr ? home : "/tmp") / ".local" / "share" / "kova" / "machine";
}

Machine& Machine::current() {
    static Machine instance([] {
        const char* env = std::getenv("KOVA_MACHINE");
        return env != nullptr && env[0] != '\0' ? fs::path(env) : defaultRoot();
    }());
    return instance;
}

std::filesystem::path Machine::hostPath(std::string_view windowsPath) const {
    return mapPath(windowsPath, true);
}

std::filesystem::path Machine::hostPathOfLink(std::string_view windowsPath) const {
    return mapPath(windowsPath, false);
}

std::filesystem::path Machine::mapPath(std::string_view windowsPath, bool checkLastLink) const {
    const std::string original(windowsPath);
    if (windowsPath.starts_with("\\\\?\\")) windowsPath.remove_prefix(4);
    const bool drive = windowsPath.size() >= 2 && windowsPath[1] == ':' &&
                       ((windowsPath[0] >= 'A' && windowsPath[0] <= 'Z') ||
                        (windowsPath[0] >= 'a' && windowsPath[0] <= 'z'));
    if (!drive || (windowsPath.size() > 2 && windowsPath[2] != '\\' && windowsPath[2] != '/')) {
        throw Error("not a path on this machine: " + original, 3);
    }
    const fs::path driveRoot =
        root_ / (std::string("drive_") + static_cast<char>(windowsPath[0] | 0x20));
    std::error_code ec;
    if (!fs::is_directory(driveRoot, ec)) {
        throw Error("no such drive on this machine: " + original, 3);
    }
    std::vector<std::string> parts;
    std::string_view rest = windowsPath.substr(std::min<std::size_t>(3, windowsPath.size()));
    while (!rest.empty()) {
        const auto sep = rest.find_first_of("\\/");
        const std::string_view part = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) throw Error("path leaves the drive: " + original, 3);
            parts.pop_back();
            continue;
        }
        if (invalidName(part)) throw Error("invalid name in path: " + original, 123);
        parts.emplace_back(part);
    }
    const fs::path realRoot = fs::weakly_canonical(driveRoot, ec);
    fs::path host = driveRoot;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        fs::path next = host / part;
        // Windows names ignore case: an existing entry keeps its spelling.
        if (!fs::exists(fs::symlink_status(next, ec)) && fs::is_directory(host, ec)) {
            const std::string wanted = lower(part);
            std::string best;
            for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (lower(name) == wanted && (best.empty() || name < best)) best = name;
            }
            if (!best.empty()) next = host / best;
        }
        const bool last = i + 1 == parts.size();
        if ((checkLastLink || !last) && fs::is_symlink(fs::symlink_status(next, ec))) {
            fs::path target = fs::read_symlink(next, ec);
            if (target.is_relative()) target = host / target;
            const fs::path resolved = fs::weakly_canonical(target, ec);
            if (ec || !inside(resolved, realRoot)) {
                throw Error("path leads out of the machine through a link: " + original, 5);
            }
        }
        host = std::move(next);
    }
    return host;
}

bool Machine::useSystemTrustBundle() const {
    std::error_code ec;
    return !fs::exists(trustStoreDir() / "system-bundle-off", ec);
}

std::string Machine::tempPath() const {
    std::string temp = localAppDataDir() + "\\Temp\\";
    std::error_code ec;
    fs::create_directories(hostPath(temp), ec);
    return temp;
}

std::string Machine::sysWow64Dir() const { return is64_ ? "C:\\Windows\\SysWOW64" : ""; }

std::string Machine::programFilesX86Dir() const {
    return is64_ ? "C:\\Program Files (x86)" : "C:\\Program Files";
}

}  // namespace machine
