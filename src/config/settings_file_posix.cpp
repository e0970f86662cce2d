#include "config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/logger.h"
#include "config/settings_exception.h"
#include "machine/machine.h"

namespace settings_impl {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::filesystem::path hostPathOf(std::string_view windowsPath, int codeOnFailure) {
    try {
        return machine::Machine::current().hostPath(windowsPath);
    } catch (const machine::Error& e) {
        throw settings::Exception(codeOnFailure, e.what());
    }
}

// Why a file fails the guarded checks, or empty when it passes.
std::string guardProblem(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return "owned by user " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by group or others";
    }
    return {};
}

std::string withCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

bool writeAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string readSettingsFile(const SettingsPath& path, FileTrust trust) {
    const auto host = hostPathOf(path.text(), settings::status::InvalidValue);
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (trust == FileTrust::Guarded) {
        flags |= O_NOFOLLOW;
    }
    Fd fd(::open(host.c_str(), flags));
    if (fd.get() < 0) {
        if (trust == FileTrust::Guarded && errno == ELOOP) {
            KDS_WARNING("Settings file " << path.text() << " is a symbolic link; ignored");
        }
        throw settings::Exception(settings::status::InvalidValue, "cannot open " + path.text());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw settings::Exception(settings::status::ReadFailed);
    }
    if (trust == FileTrust::Guarded) {
        if (const std::string problem = guardProblem(st); !problem.empty()) {
            KDS_WARNING("Settings file " << path.text() << " is " << problem << "; ignored");
            throw settings::Exception(settings::status::InvalidValue, "untrusted " + path.text());
        }
    }
    // A folder, pipe or device cannot be opened as a file for reading on
    // Windows, so it is the "cannot open" failure, not a read failure.
    if (!S_ISREG(st.st_mode)) {
        throw settings::Exception(settings::status::InvalidValue, "not a file: " + path.text());
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::string data(kMaxFileBytes, '\0');
    std::size_t total = 0;
    while (total < kMaxFileBytes) {
        const ssize_t n = ::read(fd.get(), data.data() + total, kMaxFileBytes - total);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw settings::Exception(settings::status::ReadFailed, std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    if (total >= kMaxFileBytes) {
        throw settings::Exception(settings::status::FileTooLarge);
    }
    data.resize(total);
    return data;
}

void createSettingsDirectories(const SettingsPath& path) {
    if (!path.isCanonical()) {
        throw std::logic_error("canonicalized file name expected");
    }
    const auto& parts = path.components();
    std::string prefix = parts.empty() ? std::string() : parts.front();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        prefix += '/';
        prefix += parts[i];
        const auto host = hostPathOf(prefix, settings::status::PathInvalid);
        if (::mkdir(host.c_str(), 0755) == 0) {
            ::chmod(host.c_str(), 0755);  // whatever the umask, the runtime must read it
        } else if (errno != EEXIST) {
            throw settings::Exception(settings::status::PathInvalid,
                                      "cannot create " + prefix + ": " + std::strerror(errno));
        }
    }
}

void writeSettingsFile(const SettingsPath& path, std::string_view text) {
    const auto host = hostPathOf(path.text(), settings::status::InvalidValue);
    const auto folder = host.parent_path();

    std::string body(text);
    mode_t mode = 0644;
    bool keepOwner = false;
    struct stat st {};
    Fd existing(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (existing.get() >= 0 && ::fstat(existing.get(), &st) == 0) {
        if (const std::string problem = guardProblem(st); problem.empty()) {
            // Only the owner may write such a file; anyone else could not
            // have opened it for writing.
            const uid_t me = ::geteuid();
            if (me != 0 && (st.st_uid != me || (st.st_mode & S_IWUSR) == 0)) {
                throw settings::Exception(settings::status::InvalidValue,
                                          "no write access to " + path.text());
            }
            body = withCrLf(text);
            mode = st.st_mode & 07777;
            keepOwner = true;
        } else {
            KDS_WARNING("Settings file " << path.text() << " is " << problem
                                          << "; replacing it with a new file");
        }
    }
    existing.reset();

    std::string tempName = (folder / ("." + host.filename().string() + ".XXXXXX")).string();
    Fd tmp(::mkostemp(tempName.data(), O_CLOEXEC));
    if (tmp.get() < 0) {
        throw settings::Exception(settings::status::InvalidValue,
                                  "cannot create a file in the folder of " + path.text());
    }
    bool ok = ::fchmod(tmp.get(), mode) == 0;
    if (ok && keepOwner && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        ok = ::fchown(tmp.get(), st.st_uid, st.st_gid) == 0;
    }
    if (!ok) {
        ::unlink(tempName.c_str());
        throw settings::Exception(settings::status::InvalidValue,
                                  "cannot set mode or owner for " + path.text());
    }
    if (!writeAll(tmp.get(), body) || ::fsync(tmp.get()) != 0) {
        ::unlink(tempName.c_str());
        throw settings::Exception(settings::status::WriteFailed);
    }
    if (::close(tmp.release()) != 0) {
        ::unlink(tempName.c_str());
        throw settings::Exception(settings::status::WriteFailed);
    }
    if (::rename(tempName.c_str(), host.c_str()) != 0) {
        const int err = errno;
        ::unlink(tempName.c_str());
        throw settings::Exception(settings::status::InvalidValue,
                                  "cannot replace " + path.text() + ": " + std::strerror(err));
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

bool removeSettingsFile(const SettingsPath& path) {
    try {
        const auto host = hostPathOf(path.text(), settings::status::InvalidValue);
        return ::unlink(host.c_str()) == 0;
    } catch (const settings::Exception&) {
        return false;
    }
}

}  // namespace settings_impl

namespace settings_impl {

bool isReadableFile(const std::string& windowsPath) {
    try {
        const auto host = machine::Machine::current().hostPath(windowsPath);
        Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    } catch (const machine::Error&) {
        return false;
    }
}

}  // namespace settings_impl
