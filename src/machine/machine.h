#pragma once
// The simulated Windows computer: one host folder (the machine root) holding
// drives, registry hives and system facts. Everything above this layer speaks
// Windows paths; only this layer knows where they live on the host.

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

class RegistryStore;

// A failure inside the machine, carrying the Win32 error code a Windows call
// would have set (2 file not found, 3 path not found, 5 access denied, ...).
class Error : public std::runtime_error {
public:
    Error(const std::string& what, unsigned long code) : std::runtime_error(what), code_(code) {}
    unsigned long code() const noexcept { return code_; }

private:
    unsigned long code_;
};

// What a new machine is: its Windows version and hardware.
struct MachineProfile {
    unsigned major = 10;
    unsigned minor = 0;
    unsigned build = 19045;
    unsigned servicePack = 0;
    bool server = false;
    bool is64 = true;
    unsigned processors = 0;  // 0: the host's count

    // The newest Windows the installer knows, 64-bit.
    static MachineProfile newest() { return {}; }
    // Windows XP Professional with service pack 3, 32-bit.
    static MachineProfile windowsXp() { return {5, 1, 2600, 3, false, false, 0}; }
};

// The facts a running program reads, from the machine's registry.
struct SystemFacts {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;
    unsigned servicePack = 0;
    bool server = false;
    bool is64 = false;
    unsigned processors = 1;
};

// The version class 0 to 6 of a Windows version (1 XP/2003, 2 Vista/2008,
// 3 7/2008 R2, 4 8/2012, 5 8.1/2012 R2, 6 later, 0 anything else) and the
// system's name for it ("winxp", "win2008R2", "10.0", ... with "-sp<N>"
// for a service pack).
int osVersionClass(unsigned major, unsigned minor) noexcept;
std::string osName(unsigned major, unsigned minor, unsigned servicePack, bool server);

class Machine {
public:
    // The machine at `root`, created on first use as the newest Windows.
    explicit Machine(std::filesystem::path root);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Creates a new machine at `root` as `profile` says. Throws Error 183 when
    // a machine already lives there.
    static std::unique_ptr<Machine> create(std::filesystem::path root, const MachineProfile& profile);

    // The process's machine: KOVA_MACHINE, or a folder in the user's data
    // directory when that is unset.
    static Machine& current();
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const noexcept { return root_; }

    // Maps a Windows path ("C:\Windows", "c:/users") to its host path.
    // Drive letters and names compare without regard to case (an existing
    // entry keeps its spelling); "\" and "/" both separate. Throws Error:
    // 3 for a path that is not absolute on a drive of this machine or that
    // would leave the drive; 123 for a name Windows refuses; 5 when a
    // symbolic link on the way leads out of the machine.
    std::filesystem::path hostPath(std::string_view windowsPath) const;
    // The same, except that a link in the last place is not examined: for
    // calls that act on a link itself and never follow it (lstat, unlink,
    // rename).
    std::filesystem::path hostPathOfLink(std::string_view windowsPath) const;
    // The reverse: the Windows path ("C:\Program Files\Kova", "C:\") of a
    // host path on one of the machine's drives, links resolved. Throws Error
    // 3 for a path that is not on a drive of this machine (or leads out of
    // it through a link) and 123 for a name Windows refuses.
    std::string windowsPath(const std::filesystem::path& hostPath) const;
    // The drives of this machine, as roots: "C:\", ...
    std::vector<std::string> drives() const;

    // The account the installer runs as, as Windows would name it.
    const std::string& userName() const noexcept { return userName_; }
    // The account's security identifier on this machine; HKCU is
    // HKU\<userSid>.
    const std::string& userSid() const noexcept { return userSid_; }

    // Trust roots for TLS and code signing: every *.pem file in this host
    // folder (<root>/trust). The system bundle is trusted too unless the
    // machine says otherwise (a file named "system-bundle-off" in it).
    std::filesystem::path trustStoreDir() const { return root_ / "trust"; }
    bool useSystemTrustBundle() const;

    // The user's temporary folder in Windows form with a trailing
    // backslash, created when missing (GetTempPath semantics).
    std::string tempPath() const;

    // Known folders in Windows form, without trailing backslash.
    std::string windowsDir() const { return "C:\\Windows"; }
    std::string systemDir() const { return "C:\\Windows\\System32"; }
    std::string sysWow64Dir() const;  // empty on a 32-bit machine
    std::string programFilesDir() const { return "C:\\Program Files"; }
    std::string programFilesX86Dir() const;  // Program Files on a 32-bit machine
    std::string commonAppDataDir() const { return "C:\\ProgramData"; }
    std::string userProfileDir() const { return "C:\\Users\\" + userName_; }
    std::string appDataDir() const { return userProfileDir() + "\\AppData\\Roaming"; }
    std::string localAppDataDir() const { return userProfileDir() + "\\AppData\\Local"; }
    std::string localAppDataLowDir() const { return userProfileDir() + "\\AppData\\LocalLow"; }

    // The registry of this machine.
    RegistryStore& registry() const { return *registry_; }
    // Windows version, edition, word size and processors, as seeded.
    SystemFacts facts() const;
    bool is64Bit() const { return is64_; }

private:
    Machine(std::filesystem::path root, const MachineProfile* profile, bool mustBeNew);
    void seed(const MachineProfile& profile);
    void ensureUserProfile();
    std::filesystem::path mapPath(std::string_view windowsPath, bool checkLastLink) const;

    std::filesystem::path root_;
    std::string userName_;
    std::string userSid_;
    bool is64_ = true;
    std::unique_ptr<RegistryStore> registry_;
};

}  // namespace machine
