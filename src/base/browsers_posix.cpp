// Closing browsers on POSIX: a /proc scan for the desktop user's processes
// whose program lies inside the machine, pidfds so that a reused process id
// is never signalled, SIGTERM as the close request and SIGKILL after a wait.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/browsers.h"
#include "base/executor.h"
#include "base/logger.h"
#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;

std::atomic<long long> gAfterCloseMs{5000};
std::atomic<long long> gAfterKillMs{5000};

constexpr std::size_t kMaxCmdline = 64 * 1024;

std::string readSmall(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string data;
    char buf[4096];
    while (in && data.size() < limit) {
        in.read(buf, sizeof buf);
        data.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    return data.substr(0, limit);
}

std::string canonical(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::canonical(path, ec);
    return ec ? std::string() : p.string();
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<unsigned> realUidOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            try {
                return static_cast<unsigned>(std::stoul(line.substr(4)));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

// The interpreter a script names on its "#!" line.
std::string interpreterOf(const std::string& script) {
    const std::string head = readSmall(script, 256);
    if (head.rfind("#!", 0) != 0) {
        return {};
    }
    std::string line = head.substr(2, head.find('\n') - 2);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    line = line.substr(first);
    return line.substr(0, line.find_first_of(" \t"));
}

// Whether the process is one the closing routines may touch: it runs as the
// desktop user and its program lies inside the machine.
bool mayTouch(int pid, std::string* program) {
    const auto user = Executor::desktopUser();
    const auto uid = realUidOf(pid);
    if (!user || !uid || *uid != user->uid) {
        return false;
    }
    *program = browsers::programOfProcess(pid);
    if (program->empty()) {
        return false;
    }
    const std::string root = canonical(machine::Machine::current().root().string());
    return !root.empty() && program->size() > root.size() + 1 && program->compare(0, root.size(), root) == 0 &&
           (*program)[root.size()] == '/';
}

class PidFd {
public:
    explicit PidFd(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    bool valid() const { return fd_ >= 0; }
    bool signal(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }
    // True once the process has ended.
    bool waitForExit(long long ms) const {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        return r > 0;
    }

private:
    int fd_;
};

}  // namespace

namespace browsers {

void setCloseWaits(std::chrono::milliseconds afterClose, std::chrono::milliseconds afterKill) {
    gAfterCloseMs = afterClose.count();
    gAfterKillMs = afterKill.count();
}

std::string programOfProcess(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string exe = canonical(dir + "/exe");
    if (exe.empty()) {
        return {};
    }
    const std::string cmdline = readSmall(dir + "/cmdline", kMaxCmdline);
    std::vector<std::string> argv;
    std::size_t start = 0;
    while (start < cmdline.size() && argv.size() < 3) {
        const auto end = cmdline.find('\0', start);
        argv.push_back(cmdline.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A script runs as "interpreter script args": the program is the script.
    if (argv.size() >= 2 && !argv[1].empty() && argv[1][0] == '/') {
        const std::string interpreter = interpreterOf(argv[1]);
        if (!interpreter.empty() && canonical(interpreter) == exe) {
            return canonical(argv[1]);
        }
    }
    return exe;
}

}  // namespace browsers

void CloseProcessesByName(std::string_view exeName, bool destroyWindows) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    std::vector<int> matches;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int pid = std::stoi(name);
        if (pid == static_cast<int>(::getpid())) {
            continue;
        }
        std::string program;
        if (mayTouch(pid, &program) && equalsNoCase(baseName(program), exeName)) {
            matches.push_back(pid);
        }
    }
    ::closedir(proc);
    for (int pid : matches) {
        CloseProcessById(pid, destroyWindows);
    }
}

void CloseProcessById(int processId, bool /*destroyWindows*/) {
    // Windows are never destroyed from outside: every browser is asked to
    // close, and only one that does not is killed.
    const PidFd process(processId);
    if (!process.valid()) {
        return;
    }
    std::string program;
    // Checked after the pidfd is open and confirmed alive afterwards: the
    // answers belong to the process the pidfd holds, not to a later one
    // that reused the id.
    if (!mayTouch(processId, &program) || !process.signal(0)) {
        KDS_INFO("CloseProcessById: process " << processId << " is not one of the desktop user's inside the machine; left alone");
        return;
    }
    KDS_INFO("CloseProcessById: asking process " << processId << " (" << program << ") to close");
    if (!process.signal(SIGTERM)) {
        return;
    }
    if (process.waitForExit(gAfterCloseMs.load())) {
        return;
    }
    KDS_INFO("CloseProcessById: process " << processId << " did not close; terminating it");
    process.signal(SIGKILL);
    process.waitForExit(gAfterKillMs.load());
}
