#include "base/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool appendRecordExclusive(const std::string& hostPath, const std::string& text) noexcept {
    // Non-blocking: a FIFO planted in place of the log would otherwise hold
    // the open until a reader comes. It is refused below like any other
    // file that is not a regular one.
    const int fd = open(hostPath.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                        S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    const bool held =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (held) {
        // A short write is not retried: a second try would repeat its start.
        [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
    }
    close(fd);  // also releases the lock
    return held;
}
