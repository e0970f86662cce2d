#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "base/guid.h"
#include "base/logger.h"
#include "ipc/platform_failure.h"
#include "ipc/shared_memory.h"
#include "machine/machine.h"

namespace ipc {

namespace {

// The names failures are reported under: the operations as callers know them.
constexpr const char* kCreate = "ipc::SharedMemoryUnsafe::create";
constexpr const char* kDestroy = "ipc::SharedMemoryUnsafe::~SharedMemoryUnsafe";

// Windows keeps a mapping while any handle to it is open; POSIX memory
// outlives its last user. Each holder therefore keeps a shared flock on a
// companion lock file: no shared lock means no holder, and the memory is
// stale. A machine-wide guard lock makes "check holders, then create, open
// or remove" one step across processes.

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

int flockRetry(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string hex64(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::filesystem::path machineRoot(const char* where) {
    try {
        const std::filesystem::path& root = machine::Machine::current().root();
        std::error_code ec;
        std::filesystem::path canonical = std::filesystem::weakly_canonical(root, ec);
        return ec ? std::filesystem::absolute(root) : canonical;
    } catch (const machine::Error& e) {
        KDS_LOG_CAUGHT(e);
        throw KdsError<PlatformError>(PlatformError(e.code()), IPC_HERE_AS(where));
    }
}

// "/kova-<machine>-<readable part of the name>-<name hash>": other machines
// never meet it, and its length is bounded whatever the name is.
std::string systemNameFor(const std::filesystem::path& root, std::string_view name) {
    std::string readable;
    for (char c : name) {
        if (readable.size() == 32) {
            break;
        }
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        readable += plain ? c : '_';
    }
    return "/kova-" + hex64(fnv1a(root.string())) + "-" + readable + "-" + hex64(fnv1a(name));
}

// The folder of the lock files, private to the user.
std::filesystem::path lockFolder(const std::filesystem::path& root, const char* where) {
    std::filesystem::path dir = root / "ipc";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(where), "mkdir(" + dir.string() + ")", errno);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(where), "lstat(" + dir.string() + ")", errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(where), "lock folder check of " + dir.string(), EACCES);
    }
    return dir;
}

Fd openLockFile(const std::filesystem::path& path, bool create, const char* where) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    Fd fd(::open(path.c_str(), flags, 0600));
    if (!fd) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(where), "open(" + path.string() + ")", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(where), "fstat(" + path.string() + ")", errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(where), "lock file check of " + path.string(), EACCES);
    }
    return fd;
}

// Holds the machine-wide guard for one step.
class Guard {
public:
    Guard(const std::filesystem::path& dir, const char* where)
        : fd_(openLockFile(dir / "shm.guard", true, where)) {
        if (flockRetry(fd_.get(), LOCK_EX) != 0) {
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(where), "flock(shm.guard, LOCK_EX)", errno);
        }
    }

private:
    Fd fd_;  // closing it releases the lock
};

}  // namespace

struct SharedMemoryUnsafe::Impl {
    std::filesystem::path lockDir;
    std::filesystem::path lockPath;
    Fd lock;  // holds a shared flock while we hold the memory
    Fd memory;
};

SharedMemoryUnsafe::SharedMemoryUnsafe(std::string name, std::size_t size, Mode mode)
    : size_(size), name_(std::move(name)) {
    if (name_.empty() || name_.size() > kMaxNameLength) {
        throw KdsError<std::invalid_argument>("shared memory name must have 1 to 260 characters",
                                              IPC_HERE_AS(kCreate));
    }
    if (size_ == 0 || size_ > kMaxSize) {
        throw KdsError<std::invalid_argument>("shared memory size out of range",
                                              IPC_HERE_AS(kCreate));
    }
    const std::filesystem::path root = machineRoot(kCreate);
    systemName_ = systemNameFor(root, name_);
    auto impl = std::make_unique<Impl>();
    impl->lockDir = lockFolder(root, kCreate);
    impl->lockPath = impl->lockDir / (systemName_.substr(1) + ".lock");

    Guard guard(impl->lockDir, kCreate);
    impl->lock = openLockFile(impl->lockPath, mode == Mode::Create, kCreate);
    if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds the memory: whatever is left under the name belongs
        // to a process that died without closing it.
        if (::shm_unlink(systemName_.c_str()) != 0 && errno != ENOENT) {
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "shm_unlink(" + systemName_ + ")", errno);
        }
        if (mode == Mode::Open) {
            ::unlink(impl->lockPath.c_str());
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "shm_open(" + systemName_ + ")", ENOENT);
        }
        impl->memory =
            Fd(::shm_open(systemName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!impl->memory) {
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "shm_open(" + systemName_ + ", O_CREAT)",
                                    errno);
        }
        // The umask must not widen or narrow what we mean.
        if (::fchmod(impl->memory.get(), 0600) != 0 ||
            ::ftruncate(impl->memory.get(), static_cast<off_t>(size_)) != 0) {
            const int err = errno;
            ::shm_unlink(systemName_.c_str());
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "ftruncate(" + systemName_ + ")", err);
        }
    } else if (errno == EWOULDBLOCK) {
        impl->memory = Fd(::shm_open(systemName_.c_str(), O_RDWR | O_CLOEXEC, 0));
        if (!impl->memory) {
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "shm_open(" + systemName_ + ")", errno);
        }
        struct stat st {};
        if (::fstat(impl->memory.get(), &st) != 0) {
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "fstat(" + systemName_ + ")", errno);
        }
        // Only our own private memory is joined, and only when it is large
        // enough for what we are about to map.
        if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "owner check of " + systemName_, EACCES);
        }
        if (st.st_size < static_cast<off_t>(size_)) {
            IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "size check of " + systemName_, EINVAL);
        }
    } else {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate), "flock(" + impl->lockPath.string() + ")",
                                errno);
    }
    // Under the guard, so nobody sees the moment between the two locks.
    if (flockRetry(impl->lock.get(), LOCK_SH) != 0) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS(kCreate),
                                "flock(" + impl->lockPath.string() + ", LOCK_SH)", errno);
    }
    impl_ = std::move(impl);
}

SharedMemoryUnsafe::~SharedMemoryUnsafe() {
    try {
        Guard guard(impl_->lockDir, kDestroy);
        // A failed conversion may drop our shared lock; we are leaving anyway.
        if (::flock(impl_->lock.get(), LOCK_EX | LOCK_NB) == 0) {
            // We were the last holder: the memory goes with us.
            ::shm_unlink(systemName_.c_str());
            ::unlink(impl_->lockPath.c_str());
        }
        impl_->memory.reset();
        impl_->lock.reset();
    }
    KDS_CATCH_ALL_AND_LOG
}

SharedMemoryUnsafe::Snapshot::Snapshot(SharedMemoryUnsafe& memory)
    : view_(nullptr), data_(nullptr), size_(memory.size_) {
    void* view =
        ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, memory.impl_->memory.get(), 0);
    if (view == MAP_FAILED) {
        IPC_PLATFORM_FAILURE("mmap(" + memory.systemName_ + ")", errno);
    }
    view_ = data_ = view;
}

SharedMemoryUnsafe::Snapshot::~Snapshot() {
    if (::munmap(view_, size_) != 0) {
        detail::logFailure("munmap()", errno, KDS_HERE);
    }
}

void SharedMemoryUnsafe::Snapshot::flush() {
    if (::msync(view_, size_, MS_SYNC) != 0) {
        IPC_PLATFORM_FAILURE("msync()", errno);
    }
}

std::string newSharedMemoryName() {
    return Guid::generate().toString();
}

}  // namespace ipc
