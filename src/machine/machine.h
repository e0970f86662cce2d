#pragma once
// The simulated Windows computer: one host folder (the machine root) holding
// drives, registry hives and system facts. Everything above this layer speaks
// Windows paths; only this layer knows where they live on the host.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace machine {

// A failure inside the machine, carrying the Win32 error code a Windows call
// would have set (2 file not found, 3 path not found, 5 access denied, ...).
class Error : public std::runtime_error {
public:
    Error(const std::string& what, unsigned long code) : std::runtime_error(what), code_(code) {}
    unsigned long code() const noexcept { return code_; }

private:
    unsigned long code_;
};

class Machine {
public:
    // The machine at `root`, created on first use.
    explicit Machine(std::filesystem::path root);

    // The process's machine: KOVA_MACHINE, or a folder in the user's data
    // directory when that is unset.
    static Machine& current();
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const noexcept { return root_; }

    // Maps a Windows path ("C:\Windows", "c:/users") to its host path.
    // Throws Error (code 3) for a path that is not absolute on a drive of
    // this machine or that would leave the root.
    std::filesystem::path hostPath(std::string_view windowsPath) const;

    // The account the installer runs as, as Windows would name it.
    const std::string& userName() const noexcept { return userName_; }

    // Trust roots for TLS and code signing: every *.pem file in this host
    // folder (<root>/trust). The system bundle is trusted too unless the
    // machine says otherwise (a file named "system-bundle-off" in it).
    std::filesystem::path trustStoreDir() const { return root_ / "trust"; }
    bool useSystemTrustBundle() const;

    // The user's temporary folder in Windows form with a trailing
    // backslash, created when missing (GetTempPath semantics).
    std::string tempPath() const;

private:
    std::filesystem::path root_;
    std::string userName_;
};

}  // namespace machine
