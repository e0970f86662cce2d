#pragma once
// The installer service's durable state: the one machine-wide install lock,
// and the undo journal of the install or removal that runs. Every change to
// files and registry is written to the journal before it is made, so a
// failed, cancelled or killed run can be undone completely; the next run
// that takes the lock undoes a journal a killed run left behind. Internal to
// the machine layer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/registry_store.h"

namespace machine::msi {

// flock on <root>/installer/install.lock: released by the kernel when its
// holder dies, so a killed install never leaves it taken.
class InstallLock {
public:
    // Null when another install or removal holds it.
    static std::unique_ptr<InstallLock> tryAcquire(Machine& machine);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_;
};

// What an install added, kept with the product so that its removal takes
// exactly that away.
struct ManifestEntry {
    enum Kind { File, Dir, Key, Value } kind = File;
    std::string path;        // Windows path, or registry key below the hive
    std::string name;        // value name
    Hive hive = Hive::LocalMachine;
    std::uint32_t view = 0;  // KEY_WOW64_32KEY / KEY_WOW64_64KEY
};
std::string encodeManifest(const std::vector<ManifestEntry>& entries);
std::vector<ManifestEntry> decodeManifest(const std::string& text);

class Journal {
public:
    // Starts a journal; the lock must be held. Throws Error.
    explicit Journal(Machine& machine);
    ~Journal();  // rolls back unless committed
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Undoes a journal a killed run left; true when there was one. The lock
    // must be held.
    static bool recover(Machine& machine);
    // The service's start: undoes a journal whose run is dead, so nobody
    // sees a half-done install. Nothing while a live run holds the lock.
    static bool recoverAbandoned(Machine& machine);

    // Files, by Windows path; throw Error (path outside the machine, I/O).
    void makeDirs(const std::string& dir);
    void writeFile(const std::string& path, const std::filesystem::path& hostSource);
    void writeFile(const std::string& path, const std::string& data);
    void removeFile(const std::string& path);          // missing: nothing
    void removeDirIfEmpty(const std::string& dir);     // missing or not empty: nothing

    // Registry; return the Win32 code.
    long setValue(Hive hive, std::uint32_t view, const std::string& key, const std::string& name,
                  std::uint32_t type, const std::vector<std::uint8_t>& data);
    long deleteValue(Hive hive, std::uint32_t view, const std::string& key, const std::string& name);
    long deleteKeyIfEmpty(Hive hive, std::uint32_t view, const std::string& key);
    long deleteTree(Hive hive, std::uint32_t view, const std::string& key);

    // What this run added so far.
    const std::vector<ManifestEntry>& added() const { return added_; }

    void commit();
    void rollback();

private:
    void append(const std::vector<std::string>& fields);
    static void undo(Machine& machine, const std::vector<std::string>& fields);

    Machine& machine_;
    std::filesystem::path file_;
    std::filesystem::path backups_;
    int fd_ = -1;
    unsigned backupCount_ = 0;
    bool done_ = false;
    std::vector<ManifestEntry> added_;
};

}  // namespace machine::msi
