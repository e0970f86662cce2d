#pragma once
// Files and folders of the machine, named by Windows paths. Failing calls
// throw SysError with the Win32 code through KdsError.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

// MoveFileEx flags.
inline constexpr unsigned MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr unsigned MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr unsigned MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr unsigned MOVEFILE_WRITE_THROUGH = 0x8;

class FileUtils {
public:
    // Receives the entries of iterateDirectory, as full Windows paths. A
    // symbolic link counts as a file: it is never followed.
    class DirectoryCallback {
    public:
        virtual ~DirectoryCallback() = default;
        virtual void onFile(const std::string& path) = 0;
        virtual void onDirectory(const std::string& path) = 0;
    };
    // Deletes the files of a folder; with DeleteAllCallback its subfolders
    // too, depth first.
    class DeleteFilesCallback : public DirectoryCallback {
    public:
        void onFile(const std::string& path) override;
        void onDirectory(const std::string& path) override;
    };
    class DeleteAllCallback : public DeleteFilesCallback {
    public:
        void onDirectory(const std::string& path) override;
    };

    struct Version {
        std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
        bool operator==(const Version&) const = default;
    };

    // `dir` + `prefix` + decimal(tick count + attempt) + `suffix`, created
    // exclusively (an existing file or link is never opened); up to 100
    // attempts. Illegal characters in prefix or suffix throw
    // std::runtime_error before anything touches the disk.
    static std::string createTempFile(std::string_view prefix, std::string_view suffix,
                                      std::string_view dir);
    // Every missing level; each created one is logged.
    static void createDirectory(std::string_view path);
    // A folder only this user may enter (mode 0700, owned by the user), made
    // when missing. A link, a file or a folder of another owner in its place
    // is refused with 5, never followed or taken over.
    static void createPrivateDirectory(std::string_view path);
    // MoveFileEx: without MOVEFILE_REPLACE_EXISTING an existing target fails
    // (183); with it the target is replaced atomically. With
    // MOVEFILE_DELAY_UNTIL_REBOOT the move (or, with an empty `to`, the
    // deletion) is recorded for the next restart.
    static void moveFile(std::string_view from, std::string_view to, unsigned flags);
    static void deleteFile(std::string_view path);
    // Deletes now or, when that fails, at the next restart; never throws
    // for the delete itself.
    static void deletePersistentFile(std::string_view path);
    // Deletes the folder's files (and with `recursive` its subfolders),
    // then the folder. Links inside are removed, never followed.
    static void deleteDirectory(std::string_view path, bool recursive);
    // RemoveDirectory: the folder only, which must be empty (145 otherwise).
    // A link in its place is removed, its target stays.
    static void removeDirectory(std::string_view path);
    // Runs deleteDirectory(path, true) when the path exists; logs failures.
    static void deleteDirectoryQuietly(std::string_view path) noexcept;
    static void iterateDirectory(std::string_view path, DirectoryCallback& callback);
    // The fixed file version of a PE image. Throws SysError
    // "GetFileVersionInfoSize(<path>) failed" for a missing file, a file
    // that is not a valid image (193) or one without version resource
    // (1813), and std::runtime_error "VerQueryValueW(<path>) returned
    // unexpected buffer size." when the resource lacks its fixed part.
    static Version getFileVersion(std::string_view path);
    // True for any existing entry (file or folder), as file attributes are.
    static bool fileExists(std::string_view path) noexcept;
    static bool directoryExists(std::string_view path) noexcept;
    // GetTempPath: the user's temporary folder with a trailing backslash.
    static std::string getTempPath();

    // The host path behind a Windows path; throws SysError with the
    // machine's code for a path it refuses.
    static std::string hostPath(std::string_view path);
    // "a\b" joined with "c" as "a\b\c".
    static std::string join(std::string_view dir, std::string_view name);

    struct FileCloser {
        void operator()(std::FILE* file) const noexcept;
    };
    using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
    // Opens a host file for binary reading only when it is a regular file:
    // a FIFO, a device or a folder is refused without waiting on it. Null
    // when refused or when it cannot be opened.
    static FilePtr openRegularHostFile(const std::string& hostPath);
};
