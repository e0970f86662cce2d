#include "base/platform.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

std::uint32_t currentProcessId() noexcept { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t currentThreadId() noexcept {
    return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

std::string executablePath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

ModuleHandle moduleOfAddress(const void* address) noexcept {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

LocalTime localTimeNow() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    return {static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
            static_cast<unsigned>(local.tm_mday),        static_cast<unsigned>(local.tm_hour),
            static_cast<unsigned>(local.tm_min),         static_cast<unsigned>(local.tm_sec),
            static_cast<unsigned>(ts.tv_nsec / 1000000)};
}

void sleepMilliseconds(unsigned ms) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

unsigned long winErrorFromErrno(int err) noexcept {
    switch (err) {
        case 0: return winerr::Success;
        case ENOENT: return winerr::FileNotFound;
        case ENOTDIR: return winerr::PathNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return winerr::AccessDenied;
        case EBADF: return winerr::InvalidHandle;
        case ENOMEM: return winerr::NotEnoughMemory;
        case EEXIST: return winerr::AlreadyExists;
        case EINVAL: return winerr::InvalidParameter;
        case ENOSPC: return winerr::DiskFull;
        case ENAMETOOLONG: return winerr::FilenameExcedRange;
        case ENOTEMPTY: return winerr::DirNotEmpty;
        case EBUSY:
        case ETXTBSY: return 170;
        case EWOULDBLOCK: return winerr::SharingViolation;
        case EISDIR: return winerr::Directory;
        case ETIMEDOUT: return winerr::Timeout;
        case ECANCELED: return winerr::Cancelled;
        case EXDEV: return 17;
        case ELOOP: return winerr::InvalidName;
        case EPIPE: return 109;
        case EIO: return 1392;
        case ENOSYS:
        case EOPNOTSUPP: return winerr::NotSupported;
        case EMFILE:
        case ENFILE: return 4;
        default: return 1;  // ERROR_INVALID_FUNCTION: nothing closer exists
    }
}

unsigned long lastSystemError() { return winErrorFromErrno(errno); }
