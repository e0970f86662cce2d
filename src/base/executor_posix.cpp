// Process starts on POSIX: posix_spawn with an argument vector made by the
// Windows splitting rules, waits on a pidfd, and the desktop-user start
// through the project's own privilege-dropping launcher.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/errors.h"
#include "base/executor.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/sysinfo.h"

extern char** environ;

#ifndef KOVA_DESKTOP_LAUNCHER
#error "KOVA_DESKTOP_LAUNCHER names the desktop-user launcher program"
#endif

namespace {

// Beside the running program when installed from the package (all its
// programs share one folder), else where the build put it.
std::string desktopLauncherPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path beside = self.parent_path() / "kova-desktop-launch";
        if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
    }
    return KOVA_DESKTOP_LAUNCHER;
}

}  // namespace

namespace {

constexpr unsigned long kBadExeFormat = 193;
// Output of a hidden program that goes to the log; the rest is read and
// dropped so that the program never blocks on a full pipe.
constexpr std::size_t kMaxLoggedOutput = 64 * 1024;
constexpr std::size_t kMaxShortcut = 1024 * 1024;

std::string failedWith(std::string_view what, unsigned long code) {
    return std::string(what) + " failed with " + systemErrorText(code);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

unsigned long spawnError(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return winerr::FileNotFound;
        case ENOEXEC: return kBadExeFormat;
        default: return winErrorFromErrno(err);
    }
}

// An exit status as a code: a program killed by a signal is reported as a
// shell reports it, 128 + the signal number.
std::uint32_t exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return 1;
}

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
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

bool parseId(const char* text, unsigned* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFEul || text[0] == '-' || text[0] == '+') {
        return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

std::optional<Executor::DesktopUser> userOf(unsigned uid, const char* gidText = nullptr) {
    if (uid == 0) {
        return std::nullopt;  // never root
    }
    Executor::DesktopUser user{uid, uid};
    unsigned gid = 0;
    if (parseId(gidText, &gid) && gid != 0) {
        user.gid = gid;
    } else if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_gid != 0) {
        user.gid = pw->pw_gid;
    }
    return user;
}

// The owner of the X or Wayland display this process was given.
std::optional<unsigned> displayOwner() {
    std::vector<std::string> sockets;
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && display[0] == ':') {
        std::string number = display + 1;
        number = number.substr(0, number.find('.'));
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            sockets.push_back("/tmp/.X11-unix/X" + number);
        }
    }
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && wayland[0] != '\0') {
        if (wayland[0] == '/') {
            sockets.emplace_back(wayland);
        } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
            sockets.push_back(std::string(runtime) + "/" + wayland);
        }
    }
    for (const auto& s : sockets) {
        struct stat st {};
        if (::lstat(s.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid != 0) {
            return st.st_uid;
        }
    }
    return std::nullopt;
}

std::optional<unsigned> machineSetting() {
    try {
        const Registry key =
            Registry::open(Registry::localMachine(KEY_WOW64_64KEY), "SOFTWARE\\KovaMachine");
        const std::string name = key.getString("DesktopUser");
        unsigned uid = 0;
        if (parseId(name.c_str(), &uid)) {
            return uid;
        }
        if (const passwd* pw = ::getpwnam(name.c_str()); pw != nullptr) {
            return pw->pw_uid;
        }
    } catch (const std::exception&) {
        // No setting: the caller goes on without it.
    }
    return std::nullopt;
}

}  // namespace

struct Executor::Process {
    pid_t pid = -1;
    Fd pidfd;
    Fd output;
    bool reaped = false;
    std::string pending;  // an unfinished output line
    std::size_t logged = 0;

    ~Process() {
        if (!reaped && pid > 0) {
            // Nobody waits for it: reap it when it ends, so that it leaves
            // no zombie behind.
            const pid_t child = pid;
            std::thread([child] {
                int status = 0;
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }

    void logOutput(std::string_view chunk, bool last) {
        pending.append(chunk);
        std::size_t start = 0;
        for (;;) {
            const auto nl = pending.find('\n', start);
            if (nl == std::string::npos) {
                break;
            }
            logLine(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        if (last && !pending.empty()) {
            logLine(pending);
            pending.clear();
        }
        if (pending.size() > 4096) {
            logLine(pending);
            pending.clear();
        }
    }

    void logLine(std::string_view line) {
        if (logged >= kMaxLoggedOutput) {
            return;
        }
        logged += line.size() + 1;
        if (logged >= kMaxLoggedOutput) {
            KDS_INFO("Executor: output of process " << pid << " is longer; the rest is not logged");
            return;
        }
        KDS_INFO("Executor: process " << pid << " output: " << line);
    }

    // Reads what the pipe holds now; false once it is closed.
    bool drain() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(output.get(), buf, sizeof buf);
            if (n > 0) {
                logOutput(std::string_view(buf, static_cast<std::size_t>(n)), false);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                return true;
            }
            logOutput({}, true);
            output.reset();
            return false;
        }
    }

    // True when the process ended within `timeoutMs`.
    bool waitForExit(std::uint32_t timeoutMs) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int wait = -1;
            if (timeoutMs != kInfinite) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left < 0) {
                    return false;
                }
                wait = static_cast<int>(std::min<long long>(left, 1000 * 1000));
            }
            if (pidfd.get() < 0) {
                // No pidfd from this kernel: look every 10 ms.
                int status = 0;
                const pid_t r = ::waitpid(pid, &status, WNOHANG);
                if (r == pid) {
                    reaped = true;
                    exitStatus = status;
                    return true;
                }
                if (output.get() >= 0) {
                    drain();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {output.get(), POLLIN, 0}};
            const int r = ::poll(fds, output.get() >= 0 ? 2 : 1, wait);
            if (r < 0 && errno != EINTR) {
                return false;
            }
            if (r > 0 && output.get() >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                drain();
            }
            if (r > 0 && (fds[0].revents & POLLIN) != 0) {
                if (output.get() >= 0) {
                    drain();  // what it wrote before it ended
                }
                return true;
            }
        }
    }

    int reap() {
        if (!reaped) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            exitStatus = status;
        }
        return exitStatus;
    }

    void kill() {
        if (pidfd.get() >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        } else if (!reaped) {
            ::kill(pid, SIGKILL);
        }
    }

    int exitStatus = 0;
};

Executor::~Executor() = default;

void Executor::ProcessDeleter::operator()(Process* p) const noexcept { delete p; }

int Executor::processId() const noexcept { return process_ ? static_cast<int>(process_->pid) : 0; }

bool Executor::startExecution() {
    KDS_INFO("Executor.exec(): " << commandLine_);
    process_.reset();
    lastError_ = 0;
    std::string program = hostPath_;
    if (program.empty()) {
        try {
            program = FileUtils::hostPath(applicationPath_);
        } catch (const SysError& e) {
            lastError_ = static_cast<std::uint32_t>(e.code());
            return false;
        }
    }
    std::vector<std::string> args = cmdline::split(commandLine_);
    if (args.empty()) {
        args.emplace_back();
    }
    args[0] = program;
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::unique_ptr<Process, ProcessDeleter> process(new Process);
    Fd outputWrite;
    if (hidden_) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            lastError_ = static_cast<std::uint32_t>(lastSystemError());
            return false;
        }
        process->output = Fd(fds[0]);
        outputWrite = Fd(fds[1]);
        ::fcntl(process->output.get(), F_SETFL, O_NONBLOCK);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (hidden_) {
        ::posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 1);
        ::posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), 2);
    }
    // Nothing of this process but the standard descriptors goes along.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        lastError_ = static_cast<std::uint32_t>(spawnError(rc));
        return false;
    }
    process->pid = pid;
    process->pidfd = Fd(pidfdOpen(pid));
    process_ = std::move(process);
    return true;
}

std::uint32_t Executor::finishExecution() {
    std::uint32_t result = 0;
    if (wait_ && process_) {
        const std::uint32_t r = process_->waitForExit(timeoutMs_) ? 0 : kWaitTimeout;
        KDS_INFO("Executor.finishExecution(): WaitForSingleObject exited with code " << r);
        result = r;
        if (r == kWaitTimeout) {
            KDS_INFO("Executor.finishExecution(): The timeout is elapsed. Terminating Process.");
            process_->kill();
            process_->reap();
        } else {
            errno = 0;
            result = exitCodeOf(process_->reap());
            KDS_INFO("Executor.finishExecution(): ExitCode = " << result);
            if (result != 0) {
                KDS_ERROR(failedWith("Executor.finishExecution(): Process execution ", lastSystemError()));
            }
        }
    }
    process_.reset();
    return result;
}

std::optional<Executor::DesktopUser> Executor::desktopUser() {
    if (::geteuid() != 0) {
        return DesktopUser{static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid())};
    }
    unsigned uid = 0;
    if (parseId(std::getenv("SUDO_UID"), &uid)) {
        if (auto user = userOf(uid, std::getenv("SUDO_GID"))) {
            return user;
        }
    }
    if (parseId(std::getenv("PKEXEC_UID"), &uid)) {
        if (auto user = userOf(uid)) {
            return user;
        }
    }
    if (const auto owner = displayOwner()) {
        if (auto user = userOf(*owner)) {
            return user;
        }
    }
    if (const auto setting = machineSetting()) {
        return userOf(*setting);
    }
    return std::nullopt;
}

std::uint32_t Executor::ExecProcessAsDesktopUser(std::string_view applicationPath,
                                                 std::string_view arguments) {
    FunctionTracer tracer(Logger::instance(), __FILE__, __LINE__, __func__,
                          "Executor::ExecProcessAsDesktopUser");
    std::string_view appPath = applicationPath;
    appPath.remove_prefix(std::min(appPath.find_first_not_of(" \t"), appPath.size()));
    while (!appPath.empty() && (appPath.back() == ' ' || appPath.back() == '\t')) {
        appPath.remove_suffix(1);
    }
    if (appPath.empty()) {
        KDS_ERROR("ExecProcessAsDesktopUser: appPath is empty");
        return kFunctionFailed;
    }
    const auto user = desktopUser();
    if (!user) {
        KDS_ERROR("ExecProcessAsDesktopUser: no desktop user can be found; refused to start "
                  << appPath << " as root");
        return winerr::AccessDenied;
    }

    // The "shortcut": the program and its arguments, as the program will
    // read them, in a file of a fresh folder only this account can enter.
    std::vector<std::string> argv;
    std::string folder;
    try {
        const std::string program = FileUtils::hostPath(appPath);
        argv = cmdline::split("\"" + std::string(appPath) + "\" " + std::string(arguments));
        argv[0] = program;
        const std::string corvid = FileUtils::join(
            SysInfo::SHGetFolderPathAdapter(CSIDL_COMMON_APPDATA, true), "Corvid");
        FileUtils::createDirectory(corvid);
        folder = FileUtils::hostPath(corvid) + "/tmpinstall-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) {
            KDS_THROW(SysError, SysError("mkdtemp(" + folder + ")", lastSystemError()));
        }
    } catch (const SysError& e) {
        KDS_ERROR("ExecProcessAsDesktopUser: " << e.what());
        return e.code() != 0 ? static_cast<std::uint32_t>(e.code()) : kFunctionFailed;
    } catch (const std::exception& e) {
        KDS_ERROR("ExecProcessAsDesktopUser: " << e.what());
        return kFunctionFailed;
    }
    const std::string shortcut = folder + "/kovatmp.lnk";
    struct Cleanup {
        const std::string& folder;
        const std::string& shortcut;
        ~Cleanup() {
            ::unlink(shortcut.c_str());
            ::rmdir(folder.c_str());
        }
    } cleanup{folder, shortcut};

    std::string content;
    for (const auto& a : argv) {
        content += a;
        content += '\0';
    }
    unsigned long code = 0;
    if (content.size() > kMaxShortcut) {
        code = winerr::FilenameExcedRange;
    } else {
        Fd fd(::open(shortcut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0 || ::write(fd.get(), content.data(), content.size()) !=
                                static_cast<ssize_t>(content.size())) {
            code = lastSystemError();
            if (code == 0) {
                code = winerr::DiskFull;  // a short write
            }
        }
    }
    if (code != 0) {
        KDS_ERROR(failedWith("ExecProcessAsDesktopUser failed to create temporary shortcut", code));
        return static_cast<std::uint32_t>(code);
    }

    const std::string launcherPath = desktopLauncherPath();
    if (::geteuid() == 0) {
        // A launcher that others could have changed would run their code as root.
        struct stat st {};
        if (::stat(launcherPath.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
            KDS_ERROR("ExecProcessAsDesktopUser: the launcher " << launcherPath
                                                               << " is missing or not owned by root alone");
            return winerr::AccessDenied;
        }
    }
    Executor launcher(HostProgram{}, launcherPath);
    launcher.setArguments(cmdline::join({launcherPath, "--uid", std::to_string(user->uid),
                                         "--gid", std::to_string(user->gid), shortcut}));
    launcher.setHidden(true);
    launcher.setWait(true);
    launcher.started_ = launcher.startExecution();
    if (!launcher.started_) {
        KDS_ERROR(failedWith("ExecProcessAsDesktopUser: Executor.exec()", launcher.lastError_));
        return launcher.lastError_;
    }
    // The program's own outcome is never reported; the launcher's refusal is.
    const std::uint32_t rc = launcher.finishExecution();
    if (rc != 0) {
        KDS_ERROR(failedWith("ExecProcessAsDesktopUser: the desktop-user launcher", rc));
        return rc;
    }
    return 0;
}
