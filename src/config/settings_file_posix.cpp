#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/logger.h"
#include "config/settings_exception.h"
#include "config/settings_file.h"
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

// Whether the running account may give a file this group.
bool memberOf(gid_t group) {
    if (group == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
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

SettingsFileSnapshot snapshotSettingsFile(const SettingsPath& path) {
    SettingsFileSnapshot snap;
    std::filesystem::path host;
    try {
        host = machine::Machine::current().hostPathOfLink(path.text());
    } catch (const machine::Error& e) {
        snap.state = SettingsFileSnapshot::State::Unrestorable;
        snap.why = e.what();
        return snap;
    }
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            snap.state = SettingsFileSnapshot::State::Unrestorable;
            snap.why = std::strerror(errno);
        }
        return snap;
    }
    snap.mode = st.st_mode & 07777;
    snap.owner = st.st_uid;
    snap.group = st.st_gid;
    const auto unrestorable = [&snap](std::string why) {
        snap.state = SettingsFileSnapshot::State::Unrestorable;
        snap.content.clear();
        snap.why = std::move(why);
        return snap;
    };
    if (::geteuid() != 0 && (st.st_uid != ::geteuid() || !memberOf(st.st_gid))) {
        return unrestorable("owned by another account, which only an administrator can give back");
    }
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(4096);
        const ssize_t n = ::readlink(host.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
            return unrestorable("a link that cannot be read");
        }
        snap.state = SettingsFileSnapshot::State::Link;
        snap.content.assign(target.data(), static_cast<std::size_t>(n));
        return snap;
    }
    if (!S_ISREG(st.st_mode)) {
        return unrestorable("not a regular file");
    }
    Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev) {
        return unrestorable("a file that cannot be read");
    }
    std::string data(kMaxFileBytes, '\0');
    std::size_t total = 0;
    while (total < kMaxFileBytes) {
        const ssize_t n = ::read(fd.get(), data.data() + total, kMaxFileBytes - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unrestorable(std::string("a read error: ") + std::strerror(errno));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total >= kMaxFileBytes) {
        return unrestorable("too large to keep");
    }
    data.resize(total);
    snap.state = SettingsFileSnapshot::State::File;
    snap.content = std::move(data);
    return snap;
}

void restoreSettingsFile(const SettingsPath& path, const SettingsFileSnapshot& snapshot) {
    using State = SettingsFileSnapshot::State;
    const auto fail = [&path](const std::string& why) {
        throw settings::Exception(settings::status::WriteFailed,
                                  "cannot restore " + path.text() + ": " + why);
    };
    if (snapshot.state == State::Unrestorable) fail(snapshot.why);
    std::filesystem::path host;
    try {
        host = machine::Machine::current().hostPathOfLink(path.text());
    } catch (const machine::Error& e) {
        fail(e.what());
    }
    if (snapshot.state == State::Absent) {
        if (::unlink(host.c_str()) != 0 && errno != ENOENT) fail(std::strerror(errno));
        return;
    }
    const auto folder = host.parent_path();
    std::string tempName = (folder / ("." + host.filename().string() + ".XXXXXX")).string();
    Fd tmp(::mkostemp(tempName.data(), O_CLOEXEC));
    if (tmp.get() < 0) fail(std::string("no temporary file: ") + std::strerror(errno));
    const auto undo = [&tempName](const std::string& why) {
        const std::string reason = why + ": " + std::strerror(errno);
        ::unlink(tempName.c_str());
        return reason;
    };
    const bool foreign = snapshot.owner != ::geteuid() || snapshot.group != ::getegid();
    if (snapshot.state == State::Link) {
        // The link takes the temporary name, then the file's place.
        tmp.reset();
        if (::unlink(tempName.c_str()) != 0 ||
            ::symlink(snapshot.content.c_str(), tempName.c_str()) != 0) {
            fail(undo("cannot make the link"));
        }
        if (foreign && ::lchown(tempName.c_str(), snapshot.owner, snapshot.group) != 0) {
            fail(undo("cannot give the link its owner"));
        }
    } else {
        // Owner before mode: a change of owner drops set-id bits.
        if (!writeAll(tmp.get(), snapshot.content) ||
            (foreign && ::fchown(tmp.get(), snapshot.owner, snapshot.group) != 0) ||
            ::fchmod(tmp.get(), snapshot.mode) != 0 || ::fsync(tmp.get()) != 0 ||
            ::close(tmp.release()) != 0) {
            fail(undo("cannot write the file"));
        }
    }
    if (::rename(tempName.c_str(), host.c_str()) != 0) fail(undo("cannot put it in place"));
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace settings_impl

namespace settings_impl {

namespace {

constexpr std::string_view kSnapshotMagic = "KOVA-SETTINGS-SNAPSHOT 1\n";

std::filesystem::path pendingPathOf(const SettingsPath& path) {
    auto host = hostPathOf(path.text(), settings::status::InvalidValue);
    host += ".pending";
    return host;
}

}  // namespace

bool keepSnapshot(const SettingsPath& path, const SettingsFileSnapshot& snapshot) {
    try {
        const auto host = pendingPathOf(path);
        createSettingsDirectories(path);
        std::string body(kSnapshotMagic);
        body += std::to_string(static_cast<int>(snapshot.state)) + " " + std::to_string(snapshot.mode) + " " +
                std::to_string(snapshot.owner) + " " + std::to_string(snapshot.group) + " " +
                std::to_string(snapshot.content.size()) + "\n";
        body += snapshot.content;
        std::string tempName = host.string() + ".XXXXXX";
        Fd tmp(::mkostemp(tempName.data(), O_CLOEXEC));
        if (tmp.get() < 0) {
            KDS_ERROR("cannot keep the settings snapshot: " << std::strerror(errno));
            return false;
        }
        const bool written = ::fchmod(tmp.get(), 0600) == 0 && writeAll(tmp.get(), body) && ::fsync(tmp.get()) == 0;
        if (!written || ::close(tmp.release()) != 0 || ::rename(tempName.c_str(), host.c_str()) != 0) {
            KDS_ERROR("cannot keep the settings snapshot: " << std::strerror(errno));
            ::unlink(tempName.c_str());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return false;
    }
}

std::optional<SettingsFileSnapshot> keptSnapshot(const SettingsPath& path) {
    try {
        const auto host = pendingPathOf(path);
        Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::nullopt;
        if (!S_ISREG(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0 ||
            st.st_size > static_cast<off_t>(kMaxFileBytes + 256)) {
            KDS_WARNING("settings snapshot " << host << " is not trusted; ignored");
            return std::nullopt;
        }
        std::string body(static_cast<std::size_t>(st.st_size), '\0');
        if (::read(fd.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
            !body.starts_with(kSnapshotMagic)) {
            return std::nullopt;
        }
        const auto lineEnd = body.find('\n', kSnapshotMagic.size());
        if (lineEnd == std::string::npos) return std::nullopt;
        int state = -1;
        unsigned mode = 0, owner = 0, group = 0;
        unsigned long long size = 0;
        if (std::sscanf(body.substr(kSnapshotMagic.size(), lineEnd - kSnapshotMagic.size()).c_str(),
                        "%d %u %u %u %llu", &state, &mode, &owner, &group, &size) != 5 ||
            state < 0 || state > static_cast<int>(SettingsFileSnapshot::State::Link) ||
            size != body.size() - lineEnd - 1) {
            return std::nullopt;
        }
        SettingsFileSnapshot snapshot;
        snapshot.state = static_cast<SettingsFileSnapshot::State>(state);
        snapshot.mode = mode;
        snapshot.owner = owner;
        snapshot.group = group;
        snapshot.content = body.substr(lineEnd + 1);
        return snapshot;
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return std::nullopt;
    }
}

void dropKeptSnapshot(const SettingsPath& path) {
    try {
        ::unlink(pendingPathOf(path).c_str());
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
}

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
