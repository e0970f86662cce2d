#include "machine/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>

#include "machine/machine.h"
#include "machine/replace_file.h"

namespace machine {
namespace fs = std::filesystem;

namespace {

fs::path limitFile() { return Machine::current().root() / "disk-free-bytes"; }

bool readLimit(std::uint64_t* limit) {
    std::ifstream in(limitFile());
    std::string text;
    if (!in || !std::getline(in, text) || text.size() > 20) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *limit);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

unsigned long diskFreeBytes(std::string_view windowsPath, std::uint64_t* freeBytes) {
    fs::path host;
    try {
        host = Machine::current().hostPath(windowsPath);
    } catch (const Error& e) {
        return e.code();
    }
    struct statvfs info {};
    if (::statvfs(host.c_str(), &info) != 0) {
        return errno == ENOENT ? 3 : 5;
    }
    // Block counts times block size can pass 2^64 only on absurd file
    // systems; saturate rather than wrap.
    const std::uint64_t blocks = info.f_bavail;
    const std::uint64_t size = info.f_frsize ? info.f_frsize : info.f_bsize;
    std::uint64_t bytes = size != 0 && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
    std::uint64_t limit = 0;
    if (readLimit(&limit) && limit < bytes) {
        bytes = limit;
    }
    *freeBytes = bytes;
    return 0;
}

void setDiskFreeLimit(const std::uint64_t* limitBytes) {
    std::error_code ec;
    if (limitBytes == nullptr) {
        fs::remove(limitFile(), ec);
        return;
    }
    replaceFile(limitFile(), std::to_string(*limitBytes) + "\n", 0644);
}

}  // namespace machine
