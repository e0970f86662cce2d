#include "base/lzma_alone.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/errors.h"
#include "machine/machine.h"

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kHeaderSize = 13;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class Stream {
public:
    Stream() = default;
    ~Stream() { lzma_end(&s); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    lzma_stream s = LZMA_STREAM_INIT;
};

unsigned long fail(std::string* message, const std::string& text, unsigned long code) {
    if (message) *message = text;
    return code;
}

// Reads up to `size` bytes, retrying short reads; returns the count or -1.
ssize_t readFully(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeFully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

unsigned long decodeInto(int in, int out, const LzmaDecodeLimits& limits, std::string* message) {
    std::vector<std::uint8_t> input(kChunk), output(kChunk);
    const ssize_t got = readFully(in, input.data(), kHeaderSize);
    if (got < 0) return fail(message, "cannot read the package", winErrorFromErrno(errno));
    if (static_cast<std::size_t>(got) < kHeaderSize) {
        return fail(message, "the package is shorter than an LZMA header", winerr::InvalidData);
    }
    std::uint64_t declared = 0;
    for (int i = 12; i >= 5; --i) declared = (declared << 8) | input[static_cast<std::size_t>(i)];
    const bool sizeKnown = declared != UINT64_MAX;
    const std::uint64_t limit = sizeKnown ? declared : limits.maxUnknownSize;
    if (sizeKnown && declared > limits.maxUnknownSize) {
        return fail(message, "the header announces " + std::to_string(declared) + " bytes, more than allowed",
                    winerr::InvalidData);
    }

    Stream stream;
    if (lzma_alone_decoder(&stream.s, limits.maxMemory) != LZMA_OK) {
        return fail(message, "cannot start the LZMA decoder", winerr::NotEnoughMemory);
    }
    lzma_stream& s = stream.s;
    s.next_in = input.data();
    s.avail_in = kHeaderSize;
    std::uint64_t written = 0;
    bool inputDone = false;
    for (;;) {
        if (s.avail_in == 0 && !inputDone) {
            const ssize_t n = readFully(in, input.data(), input.size());
            if (n < 0) return fail(message, "cannot read the package", winErrorFromErrno(errno));
            inputDone = n == 0;
            s.next_in = input.data();
            s.avail_in = static_cast<std::size_t>(n);
        }
        s.next_out = output.data();
        s.avail_out = output.size();
        const lzma_ret ret = lzma_code(&s, inputDone ? LZMA_FINISH : LZMA_RUN);
        const std::size_t produced = output.size() - s.avail_out;
        if (produced > limit - written) {
            return fail(message, "the stream decodes to more than its " + std::to_string(limit) + " bytes",
                        winerr::InvalidData);
        }
        if (!writeFully(out, output.data(), produced)) {
            return fail(message, "cannot write the unpacked package", winErrorFromErrno(errno));
        }
        written += produced;
        if (ret == LZMA_STREAM_END) break;
        if (ret == LZMA_MEMLIMIT_ERROR) {
            return fail(message, "the stream needs more decoder memory than allowed", winerr::InvalidData);
        }
        if (ret != LZMA_OK) {
            return fail(message, inputDone ? "the stream is cut short" : "the stream is corrupt",
                        winerr::InvalidData);
        }
        if (inputDone && produced == 0 && s.avail_in == 0) {
            return fail(message, "the stream is cut short", winerr::InvalidData);
        }
    }
    if (sizeKnown && written != declared) {
        return fail(message, "the stream ends after " + std::to_string(written) + " of " +
                                 std::to_string(declared) + " bytes",
                    winerr::InvalidData);
    }
    // Bytes after the stream mean a file that is not what was published.
    std::uint8_t extra = 0;
    if (s.avail_in != 0 || readFully(in, &extra, 1) != 0) {
        return fail(message, "data follows the end of the stream", winerr::InvalidData);
    }
    if (::fsync(out) != 0) {
        return fail(message, "cannot flush the unpacked package", winErrorFromErrno(errno));
    }
    return 0;
}

}  // namespace

unsigned long decodeLzmaAloneFile(std::string_view source, std::string_view target,
                                  const LzmaDecodeLimits& limits, std::string* message) {
    std::string inPath, outPath;
    try {
        const auto& m = machine::Machine::current();
        inPath = m.hostPath(source).string();
        outPath = m.hostPathOfLink(target).string();
    } catch (const machine::Error& e) {
        return fail(message, e.what(), e.code());
    }
    Fd in(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail(message, "cannot open the package", winErrorFromErrno(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(message, "the package is not a regular file", winerr::AccessDenied);
    }
    Fd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return fail(message, "cannot create the unpacked file",
                    errno == EEXIST ? winerr::FileExists : winErrorFromErrno(errno));
    }
    const unsigned long code = decodeInto(in.get(), out.get(), limits, message);
    if (::close(out.release()) != 0 && code == 0) {
        ::unlink(outPath.c_str());
        return fail(message, "cannot close the unpacked package", winErrorFromErrno(errno));
    }
    if (code != 0) {
        ::unlink(outPath.c_str());
    }
    return code;
}
