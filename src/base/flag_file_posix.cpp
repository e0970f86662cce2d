// The flag is made under a temporary name, locked, and only then linked to
// its real name, so the name never points at an unlocked file while its
// holder lives; link() fails when the name exists, which makes creation
// exclusive.

#include "base/flag_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "machine/machine.h"

namespace {

bool mapFlagPath(std::string_view path, std::string* host, unsigned long* code) {
    try {
        *host = machine::Machine::current().hostPathOfLink(path).string();
        return true;
    } catch (const machine::Error& e) {
        *code = e.code();
        return false;
    }
}

}  // namespace

unsigned long FlagFile::acquire(std::string_view path) {
    if (held()) {
        return winerr::AlreadyExists;
    }
    std::string host;
    unsigned long code = 0;
    if (!mapFlagPath(path, &host, &code)) {
        return code;
    }
    std::string temp = host + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return winErrorFromErrno(errno);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const unsigned long err = winErrorFromErrno(errno);
        ::unlink(temp.c_str());
        ::close(fd);
        return err;
    }
    const int linked = ::link(temp.c_str(), host.c_str());
    const int linkErr = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        ::close(fd);
        return linkErr == EEXIST ? winerr::FileExists : winErrorFromErrno(linkErr);
    }
    fd_ = fd;
    hostPath_ = std::move(host);
    return 0;
}

void FlagFile::release() noexcept {
    if (fd_ < 0) {
        return;
    }
    // Unlink before close: once the lock goes, the name must already be gone
    // or another process could take it for a dead holder's flag.
    struct stat byName {}, byHandle {};
    if (::lstat(hostPath_.c_str(), &byName) == 0 && ::fstat(fd_, &byHandle) == 0 &&
        byName.st_dev == byHandle.st_dev && byName.st_ino == byHandle.st_ino) {
        ::unlink(hostPath_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
    hostPath_.clear();
}

unsigned long FlagFile::tryDelete(std::string_view path) {
    std::string host;
    unsigned long code = 0;
    if (!mapFlagPath(path, &host, &code)) {
        return code;
    }
    struct stat entry {};
    if (::lstat(host.c_str(), &entry) != 0) {
        return winErrorFromErrno(errno);
    }
    if (S_ISLNK(entry.st_mode)) {
        // Not a flag of ours; DeleteFile removes a link, never its target.
        return ::unlink(host.c_str()) == 0 ? 0 : winErrorFromErrno(errno);
    }
    if (!S_ISREG(entry.st_mode)) {
        return winerr::AccessDenied;
    }
    const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return winErrorFromErrno(errno);
    }
    unsigned long result = 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? winerr::SharingViolation : winErrorFromErrno(errno);
    } else {
        // Nobody holds it: a dead holder's flag. Remove it only while the name
        // still means the file we locked.
        struct stat byName {}, byHandle {};
        if (::lstat(host.c_str(), &byName) == 0 && ::fstat(fd, &byHandle) == 0 &&
            byName.st_dev == byHandle.st_dev && byName.st_ino == byHandle.st_ino &&
            ::unlink(host.c_str()) != 0) {
            result = winErrorFromErrno(errno);
        }
    }
    ::close(fd);
    return result;
}
