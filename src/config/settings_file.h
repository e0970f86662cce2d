#pragma once
// File access of the settings library, over the machine's path mapping. The
// header is platform-free; the host calls live in settings_file_posix.cpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings_path.h"

namespace settings_impl {

inline constexpr std::size_t kMaxFileBytes = 1048576;

enum class FileTrust {
    Any,       // a file the user named: any readable file
    Guarded,   // the machine-wide file: a regular file, not a link, owned by
               // root or the running user, writable by no one else
};

// The whole file. 304 cannot open (or a guarded file fails its checks),
// 307 read error, 315 kMaxFileBytes or more.
std::string readSettingsFile(const SettingsPath& path, FileTrust trust);

// Creates the missing folders of a canonical path (311 on failure).
void createSettingsDirectories(const SettingsPath& path);

// Replaces the file through a temporary file in the same folder, so it is
// never left empty or cut. A file that exists and passes the guarded checks
// keeps its mode and owner and gets CR LF line ends; otherwise a new file
// (mode 0644, LF) takes its place. 304 cannot create or replace, 306 write
// failed.
void writeSettingsFile(const SettingsPath& path, std::string_view text);

// Removes the file (a link is removed, never followed); false when there was
// nothing to remove or it could not be removed.
bool removeSettingsFile(const SettingsPath& path);

// The machine-wide file exactly as it was found, whether it was trusted or
// not: its bytes (or a link's target), mode and owner, so that a failed
// install can put it back as it was.
struct SettingsFileSnapshot {
    enum class State {
        Absent,       // nothing there
        File,         // a regular file, kept whole
        Link,         // a symbolic link, kept as its target text
        Unrestorable  // something that could not be kept faithfully: it
                      // must not be replaced
    };
    State state = State::Absent;
    std::string content;  // the bytes, or the link's target
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
    std::string why;  // for Unrestorable
};

SettingsFileSnapshot snapshotSettingsFile(const SettingsPath& path);

// Puts a snapshot back in one step (through a temporary entry in the same
// folder): an Absent snapshot removes what is there. 306 when it cannot.
void restoreSettingsFile(const SettingsPath& path, const SettingsFileSnapshot& snapshot);

}  // namespace settings_impl

namespace settings_impl {
// A snapshot kept on disk beside the settings file ("<file>.pending", 0600,
// written whole) while an export that may have to be undone is pending, so
// that a run killed in between has its settings put back by the next one.
// Never throws: failures are logged; keepSnapshot reports them by result.
bool keepSnapshot(const SettingsPath& path, const SettingsFileSnapshot& snapshot);
// The kept snapshot; none when there is none, or it is not a regular file
// of this account (or root) that no one else may write, or it is malformed.
std::optional<SettingsFileSnapshot> keptSnapshot(const SettingsPath& path);
void dropKeptSnapshot(const SettingsPath& path);

// Whether the file at a Windows path can be opened for reading.
bool isReadableFile(const std::string& windowsPath);
}  // namespace settings_impl
