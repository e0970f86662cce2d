#include "base/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "base/errors.h"
#include "machine/machine.h"

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, unsigned long code) {
    KDS_THROW(SysError, SysError(what + "(" + path + ") failed", code, "System error"));
}

unsigned long winCode(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return winerr::FileNotFound;
        case EACCES:
        case EPERM:
        case ELOOP:
            return winerr::AccessDenied;
        default:
            return winerr::InvalidData;
    }
}

std::string hostPathOf(const std::string& path) {
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/')) {
        return machine::Machine::current().hostPath(path).string();
    }
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    fail("CreateFile", path, winerr::FileNotFound);
}

// Closes a descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

SealedFile SealedFile::copyOf(const std::string& path, std::size_t maxBytes) {
    std::string host;
    try {
        host = hostPathOf(path);
    } catch (const machine::Error& e) {
        fail("CreateFile", path, e.code());
    }
    Fd in{::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (in.fd < 0) fail("CreateFile", path, winCode(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("CreateFile", path, winerr::AccessDenied);
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        fail("ReadFile", path, winerr::InvalidData);
    }
    Fd mem{::memfd_create("sealed-copy", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (mem.fd < 0) fail("memfd_create", path, winCode(errno));
    // Copy what the file holds now, up to the bound, whatever its size said.
    char buffer[64 * 1024];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("ReadFile", path, winCode(errno));
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > maxBytes) fail("ReadFile", path, winerr::InvalidData);
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(mem.fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                fail("WriteFile", path, winCode(errno));
            }
            done += w;
        }
    }
    if (total == 0) fail("ReadFile", path, winerr::InvalidData);
    if (::fcntl(mem.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        fail("fcntl(F_ADD_SEALS)", path, winCode(errno));
    }
    void* map = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE, mem.fd, 0);
    if (map == MAP_FAILED) fail("mmap", path, winCode(errno));
    SealedFile f;
    f.source_ = path;
    f.fd_ = std::exchange(mem.fd, -1);
    f.data_ = static_cast<const std::uint8_t*>(map);
    f.size_ = total;
    return f;
}

SealedFile::SealedFile(SealedFile&& other) noexcept
    : source_(std::move(other.source_)),
      fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
    if (this != &other) {
        release();
        source_ = std::move(other.source_);
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SealedFile::~SealedFile() { release(); }

void SealedFile::release() noexcept {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
    data_ = nullptr;
    fd_ = -1;
    size_ = 0;
}

std::string SealedFile::loadPath() const { return "/proc/self/fd/" + std::to_string(fd_); }
