#pragma once
// A flag file whose presence says "a running process holds this", the
// stand-in for Windows' exclusive open with delete-on-close. The holder keeps
// an exclusive lock on the file for as long as it lives; a flag whose lock
// nobody holds was left by a process that died, and counts as absent. So a
// killed holder never blocks the next one.

#include <string>
#include <string_view>

class FlagFile {
public:
    FlagFile() = default;
    ~FlagFile() { release(); }
    FlagFile(const FlagFile&) = delete;
    FlagFile& operator=(const FlagFile&) = delete;

    // Creates the flag at `path` (a Windows path) and holds it. Returns 0, or
    // a Win32 code: 80 when the flag exists (held, or left by a dead holder:
    // remove that with tryDelete first), 5 or 3 when it cannot be made.
    unsigned long acquire(std::string_view path);
    // Removes the flag, then lets go of it; nothing when none is held.
    void release() noexcept;
    bool held() const noexcept { return fd_ >= 0; }

    // DeleteFile on a flag: 0 when it was removed or was never there (2 is
    // returned for the latter), 32 (sharing violation) while a live process
    // holds it, 5 when something else stands in its place.
    static unsigned long tryDelete(std::string_view path);

private:
    int fd_ = -1;
    std::string hostPath_;
};
