#include "base/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/errors.h"
#include "base/locale.h"
#include "base/logger.h"
#include "base/pe_version.h"
#include "base/registry.h"
#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned long kBadExeFormat = 193;
constexpr unsigned long kResourceTypeNotFound = 1813;

// Thrown at the operation's own place; the C library stands in for the
// system library whose messages describe the code.
[[noreturn]] void throwSys(const std::string& context, unsigned long code,
                           const SourceLocation& where = SourceLocation::caller()) {
    throw KdsError<SysError>(
        SysError(context, code, "System error", reinterpret_cast<const void*>(&::unlink)), where);
}

std::string mapPath(std::string_view path, const std::string& context,
                    const SourceLocation& where = SourceLocation::caller()) {
    try {
        return machine::Machine::current().hostPath(path).string();
    } catch (const machine::Error& e) {
        throwSys(context, e.code(), where);
    }
}

// For calls that act on an entry itself, a link included, and never follow
// it.
std::string mapEntry(std::string_view path, const std::string& context,
                     const SourceLocation& where = SourceLocation::caller()) {
    try {
        return machine::Machine::current().hostPathOfLink(path).string();
    } catch (const machine::Error& e) {
        throwSys(context, e.code(), where);
    }
}

std::uint32_t tickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

bool hasIllegalChar(std::string_view s) {
    return s.find_first_of("<>:\"|?*/\\") != std::string_view::npos;
}

// The Win32 code of a failed call, with the cases Windows reports
// differently from errno's plain mapping.
unsigned long codeOf(int err) {
    switch (err) {
        case EEXIST: return winerr::AlreadyExists;
        case ENOTEMPTY: return winerr::DirNotEmpty;
        case EISDIR: return winerr::AccessDenied;
        default: return winErrorFromErrno(err);
    }
}

void scheduleOnReboot(std::string_view from, std::string_view to) {
    // Session Manager's PendingFileRenameOperations: pairs of source and
    // target, an empty target for a deletion, "!" before a target that may
    // be replaced.
    const Registry key = Registry::create(
        Registry::localMachine(KEY_WOW64_64KEY), "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
    // Kept as raw bytes: a deletion's empty target is an empty string
    // inside the list, which the multi-string helpers would end at.
    std::string data;
    std::uint32_t type = 0;
    if (key.exists("PendingFileRenameOperations", &type) && type == REG_MULTI_SZ) {
        const auto old = key.getValue("PendingFileRenameOperations").data;
        data.assign(old.begin(), old.end());
        // Drop the list's closing NUL; each entry keeps its own.
        if (!data.empty() && data.back() == '\0') data.pop_back();
    }
    data += "\\??\\" + std::string(from) + '\0';
    data += to.empty() ? std::string(1, '\0') : "!\\??\\" + std::string(to) + '\0';
    data += '\0';
    key.setValue("PendingFileRenameOperations", REG_MULTI_SZ, data.data(),
                 static_cast<std::uint32_t>(data.size()));
}

}  // namespace

std::string FileUtils::hostPath(std::string_view path) {
    return mapPath(path, "Path(" + std::string(path) + ") refused");
}

std::string FileUtils::join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
    return out;
}

std::string FileUtils::getTempPath() { return machine::Machine::current().tempPath(); }

std::string FileUtils::createTempFile(std::string_view prefix, std::string_view suffix,
                                      std::string_view dir) {
    if (hasIllegalChar(prefix)) {
        KDS_THROW(std::runtime_error, "Illegal characters in prefix=" + std::string(prefix));
    }
    if (hasIllegalChar(suffix)) {
        KDS_THROW(std::runtime_error, "Illegal characters in suffix=" + std::string(suffix));
    }
    // Deliberately joined with a separator when `dir` lacks one: plain
    // concatenation would put the file beside the folder, not in it.
    const std::string base = join(dir, prefix);
    const std::uint32_t tick = tickCount();
    for (std::uint32_t attempt = 0; attempt < 100; ++attempt) {
        const std::string name = base + std::to_string(tick + attempt) + std::string(suffix);
        const std::string host = mapPath(name, "CreateFile(" + name + ") failed");
        // Exclusive create: an existing file or a planted link is a collision.
        const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
        if (fd >= 0) {
            ::close(fd);
            KDS_TRACE("Created [" << name << "] file");
            return name;
        }
        if (errno != EEXIST) {
            throwSys("CreateFile(" + name + ") failed", codeOf(errno));
        }
    }
    KDS_THROW(std::runtime_error, "cannot create temp file");
}

void FileUtils::createDirectory(std::string_view path) {
    const std::string context = "CreateDirectory(" + std::string(path) + ") failed";
    // Every level from the drive down; a level that exists is skipped.
    std::string level;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const auto sep = path.find_first_of("\\/", pos);
        const std::size_t end = sep == std::string_view::npos ? path.size() : sep;
        level = std::string(path.substr(0, end));
        pos = end + 1;
        if (level.size() <= 2 || level.back() == ':') continue;  // "C:"
        const std::string host = mapPath(level, context);
        if (::mkdir(host.c_str(), 0755) == 0) {
            KDS_TRACE("Created [" << level << "] directory");
        } else if (errno == EEXIST) {
            struct stat st {};
            if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                throwSys(context, winerr::AlreadyExists);
            }
        } else {
            throwSys(context, codeOf(errno));
        }
        if (sep == std::string_view::npos) break;
    }
}

void FileUtils::moveFile(std::string_view from, std::string_view to, unsigned flags) {
    const std::string context = "MoveFileEx(" + std::string(from) + ", " + std::string(to) +
                                ", " + std::to_string(flags) + ") failed";
    if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
        mapPath(from, context);
        if (!to.empty()) mapPath(to, context);
        try {
            scheduleOnReboot(from, to);
        } catch (const SysError& e) {
            throwSys(context, e.code());
        }
        KDS_TRACE("Move [" << from << "] file to [" << to << "] on reboot");
        return;
    }
    // rename moves and replaces entries themselves, links included.
    const std::string src = mapEntry(from, context);
    const std::string dst = mapEntry(to, context);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) throwSys(context, codeOf(errno));
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        // rename replaces the target in one step: readers see the old or
        // the new file, never neither.
        if (::rename(src.c_str(), dst.c_str()) != 0) {
            if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0 && S_ISREG(st.st_mode)) {
                const std::string tmp = dst + ".kova-move";
                std::error_code ec;
                fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
                if (ec || ::rename(tmp.c_str(), dst.c_str()) != 0) {
                    ::unlink(tmp.c_str());
                    throwSys(context, ec ? codeOf(ec.value()) : codeOf(errno));
                }
                ::unlink(src.c_str());
            } else {
                throwSys(context, codeOf(errno));
            }
        }
    } else {
        // Without replace, link-then-unlink keeps an existing target safe
        // (directories, which cannot be linked, are renamed after a check).
        if (S_ISDIR(st.st_mode)) {
            struct stat dt {};
            if (::lstat(dst.c_str(), &dt) == 0) throwSys(context, winerr::AlreadyExists);
            if (::rename(src.c_str(), dst.c_str()) != 0) throwSys(context, codeOf(errno));
        } else if (::link(src.c_str(), dst.c_str()) == 0) {
            ::unlink(src.c_str());
        } else if (errno == EEXIST) {
            throwSys(context, winerr::AlreadyExists);
        } else {
            struct stat dt {};
            if (::lstat(dst.c_str(), &dt) == 0) throwSys(context, winerr::AlreadyExists);
            if (::rename(src.c_str(), dst.c_str()) != 0) throwSys(context, codeOf(errno));
        }
    }
    KDS_TRACE("Moved [" << from << "] file to [" << to << "]");
}

void FileUtils::deleteFile(std::string_view path) {
    const std::string context = "DeleteFile(" + std::string(path) + ") failed";
    const std::string host = mapEntry(path, context);
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throwSys(context, winerr::AccessDenied);
    }
    if (::unlink(host.c_str()) != 0) throwSys(context, codeOf(errno));
    KDS_TRACE("Deleted [" << path << "] file");
}

void FileUtils::deletePersistentFile(std::string_view path) {
    if (!fileExists(path)) return;
    try {
        deleteFile(path);
        return;
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    KDS_INFO("cannot delete file " << path << ", schedule deletion on reboot");
    try {
        moveFile(path, "", MOVEFILE_DELAY_UNTIL_REBOOT);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
}

void FileUtils::DeleteFilesCallback::onFile(const std::string& path) { deleteFile(path); }
void FileUtils::DeleteFilesCallback::onDirectory(const std::string&) {}
void FileUtils::DeleteAllCallback::onDirectory(const std::string& path) {
    deleteDirectory(path, true);
}

void FileUtils::iterateDirectory(std::string_view path, DirectoryCallback& callback) {
    const std::string pattern = join(path, "*");
    const std::string host = mapPath(path, "FindFirstFile(" + pattern + ") failed");
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throwSys("FindFirstFile(" + pattern + ") failed",
                 errno == ENOENT ? winerr::PathNotFound
                                 : errno == ENOTDIR || errno == ELOOP ? winerr::Directory
                                                                      : codeOf(errno));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        throwSys("FindFirstFile(" + pattern + ") failed", codeOf(errno));
    }
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // lstat: a link is an entry of its own, never its target.
        const bool isDir =
            ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(name, isDir);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) throwSys("FindNextFile(" + pattern + ") failed", codeOf(err));
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, isDir] : entries) {
        const std::string full = join(path, name);
        if (isDir) {
            callback.onDirectory(full);
        } else {
            callback.onFile(full);
        }
    }
}

void FileUtils::createPrivateDirectory(std::string_view path) {
    const std::string context = "CreateDirectory(" + std::string(path) + ") failed";
    const auto sep = path.find_last_of("\\/");
    if (sep != std::string_view::npos && sep > 2) {
        createDirectory(path.substr(0, sep));
    }
    const std::string host = mapEntry(path, context);
    if (::mkdir(host.c_str(), 0700) == 0) {
        KDS_TRACE("Created [" << path << "] directory");
    } else if (errno != EEXIST) {
        throwSys(context, codeOf(errno));
    }
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        if (fd >= 0) ::close(fd);
        // Someone else's folder or a link: using it would hand them our files.
        KDS_WARNING("refusing [" << path << "]: not a private folder of this user");
        throwSys(context, winerr::AccessDenied);
    }
    const bool tightened = (st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!tightened) throwSys(context, codeOf(errno));
}

void FileUtils::deleteDirectory(std::string_view path, bool recursive) {
    const std::string context = "RemoveDirectory(" + std::string(path) + ") failed";
    struct stat st {};
    const std::string link = mapEntry(path, context);
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link in place of the folder goes, its target stays.
        if (::unlink(link.c_str()) != 0) throwSys(context, codeOf(errno));
        KDS_TRACE("Deleted [" << path << "] directory");
        return;
    }
    if (recursive) {
        DeleteAllCallback all;
        iterateDirectory(path, all);
    } else {
        DeleteFilesCallback files;
        iterateDirectory(path, files);
    }
    if (::rmdir(link.c_str()) != 0) throwSys(context, codeOf(errno));
    KDS_TRACE("Deleted [" << path << "] directory");
}

void FileUtils::removeDirectory(std::string_view path) {
    const std::string context = "RemoveDirectory(" + std::string(path) + ") failed";
    const std::string link = mapEntry(path, context);
    struct stat st {};
    const bool isLink = ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if ((isLink ? ::unlink(link.c_str()) : ::rmdir(link.c_str())) != 0) {
        throwSys(context, errno == ENOTDIR ? winerr::Directory : codeOf(errno));
    }
    KDS_TRACE("Deleted [" << path << "] directory");
}

void FileUtils::deleteDirectoryQuietly(std::string_view path) noexcept {
    try {
        if (directoryExists(path)) deleteDirectory(path, true);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
    }
}

bool FileUtils::fileExists(std::string_view path) noexcept {
    try {
        struct stat st {};
        return ::lstat(machine::Machine::current().hostPathOfLink(path).c_str(), &st) == 0;
    } catch (...) {
        return false;
    }
}

bool FileUtils::directoryExists(std::string_view path) noexcept {
    try {
        struct stat st {};
        return ::lstat(machine::Machine::current().hostPath(path).c_str(), &st) == 0 &&
               S_ISDIR(st.st_mode);
    } catch (...) {
        return false;
    }
}

FileUtils::Version FileUtils::getFileVersion(std::string_view path) {
    const std::string context = "GetFileVersionInfoSize(" + std::string(path) + ") failed";
    const std::string host = mapPath(path, context);
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwSys(context, codeOf(errno));
    pe::FixedVersion fixed;
    std::string why;
    pe::Status status;
    {
        pe::FileSource source(fd);
        status = pe::readFixedVersion(source, &fixed, &why, Locale::preferredLanguages());
    }
    ::close(fd);
    switch (status) {
        case pe::Status::Ok: break;
        case pe::Status::BadFormat:
            KDS_TRACE("bad image " << path << ": " << why);
            throwSys(context, kBadExeFormat);
        case pe::Status::NoVersion: throwSys(context, kResourceTypeNotFound);
        case pe::Status::NoFixedInfo:
            KDS_THROW(std::runtime_error,
                      "VerQueryValueW(" + std::string(path) + ") returned unexpected buffer size.");
    }
    Version v;
    v.major = static_cast<std::uint16_t>(fixed.fileVersionMS >> 16);
    v.minor = static_cast<std::uint16_t>(fixed.fileVersionMS & 0xFFFF);
    v.build = static_cast<std::uint16_t>(fixed.fileVersionLS >> 16);
    v.revision = static_cast<std::uint16_t>(fixed.fileVersionLS & 0xFFFF);
    return v;
}

void FileUtils::FileCloser::operator()(std::FILE* file) const noexcept {
    if (file != nullptr) std::fclose(file);
}

FileUtils::FilePtr FileUtils::openRegularHostFile(const std::string& hostPath) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        KDS_WARNING("not a regular file, not read: " << hostPath);
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return FilePtr(file);
}
