#include "machine/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "machine/machine.h"

namespace machine {

namespace {

unsigned long codeOf(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS: return 5;
        case ENOENT:
        case ENOTDIR: return 3;
        default: return 29;
    }
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file, int err) {
    throw Error(what + " " + file.string() + ": " + std::strerror(err), codeOf(err));
}

}  // namespace

void replaceFile(const std::filesystem::path& target, std::string_view content, unsigned mode) {
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp opens with O_CREAT | O_EXCL: a name someone planted is never
    // opened, whatever it is.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a file beside", target, errno);
    auto abandon = [&](const char* what) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        fail(what, target, err);
    };
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) abandon("cannot set the mode of");
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abandon("cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) abandon("cannot write");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail("cannot write", target, err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail("cannot replace", target, err);
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace machine
