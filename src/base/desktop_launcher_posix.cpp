// kova-desktop-launch --uid U --gid G SHORTCUT
//
// Starts the program a shortcut file names as the desktop user, detached
// from the installer: it reads the shortcut (the program's host path and its
// arguments, each ended by a NUL), gives up root for the user's groups,
// group and user ids, starts a new session and forks twice, so the program
// belongs to no process of the installer. It refuses to run anything as
// root. Exit codes are Windows codes: 0 handed over, 2 no usable shortcut,
// 5 refused or the ids could not be dropped, 8 no process could be made,
// 87 bad arguments. What the program itself does is not reported.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kOk = 0;
constexpr int kNoShortcut = 2;
constexpr int kRefused = 5;
constexpr int kNoProcess = 8;
constexpr int kBadArguments = 87;
constexpr std::size_t kMaxShortcut = 1024 * 1024;

int fail(int code, const char* what) {
    std::fprintf(stderr, "kova-desktop-launch: %s\n", what);
    return code;
}

bool parseId(const char* text, unsigned* out) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFEul) {
        return false;
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// The shortcut must be a plain file of this account, not a link.
bool readShortcut(const char* path, std::vector<std::string>* argv) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    std::string data;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              static_cast<std::size_t>(st.st_size) <= kMaxShortcut;
    if (ok) {
        char buf[8192];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() <= kMaxShortcut) {
            data.append(buf, static_cast<std::size_t>(n));
        }
        ok = n == 0 && data.size() <= kMaxShortcut && !data.empty() && data.back() == '\0';
    }
    ::close(fd);
    if (!ok) {
        return false;
    }
    std::size_t start = 0;
    while (start < data.size()) {
        const std::size_t end = data.find('\0', start);
        argv->push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return !argv->empty() && !argv->front().empty() && argv->front()[0] == '/';
}

// What the program keeps of this environment: the display and language;
// the rest describes the user it now runs as.
std::vector<std::string> userEnvironment(unsigned uid) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XAUTHORITY" || name == "LANG" ||
            name == "LANGUAGE" || name.rfind("LC_", 0) == 0 || name == "TZ") {
            env.push_back(entry);
        }
    }
    env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    if (const passwd* pw = ::getpwuid(uid); pw != nullptr) {
        env.push_back(std::string("HOME=") + pw->pw_dir);
        env.push_back(std::string("USER=") + pw->pw_name);
        env.push_back(std::string("LOGNAME=") + pw->pw_name);
    } else {
        env.emplace_back("HOME=/");
    }
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat st {};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (::stat((runtime + "/bus").c_str(), &st) == 0 && st.st_uid == uid) {
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
        }
    }
    return env;
}

bool dropTo(unsigned uid, unsigned gid) {
    if (::geteuid() != 0) {
        // Not root: the program can only run as this very account.
        return uid == ::getuid() && uid == ::geteuid();
    }
    if (uid == 0 || gid == 0) {
        return false;
    }
    const passwd* pw = ::getpwuid(uid);
    const int groups = pw != nullptr ? ::initgroups(pw->pw_name, gid) : ::setgroups(1, &gid);
    if (groups != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        return false;
    }
    // Root must be gone for good.
    return ::setuid(0) != 0 && ::getuid() == uid && ::geteuid() == uid && ::getgid() == gid &&
           ::getegid() == gid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || std::strcmp(argv[1], "--uid") != 0 || std::strcmp(argv[3], "--gid") != 0) {
        return fail(kBadArguments, "usage: kova-desktop-launch --uid U --gid G SHORTCUT");
    }
    unsigned uid = 0, gid = 0;
    if (!parseId(argv[2], &uid) || !parseId(argv[4], &gid)) {
        return fail(kBadArguments, "the user and group must be numbers");
    }
    if (uid == 0) {
        return fail(kRefused, "refused: nothing is started as root");
    }
    std::vector<std::string> args;
    if (!readShortcut(argv[5], &args)) {
        return fail(kNoShortcut, "the shortcut is missing or not usable");
    }
    const std::vector<std::string> env = userEnvironment(uid);
    if (!dropTo(uid, gid)) {
        return fail(kRefused, "cannot become the desktop user");
    }

    const pid_t first = ::fork();
    if (first < 0) {
        return fail(kNoProcess, "fork failed");
    }
    if (first == 0) {
        ::setsid();
        const pid_t second = ::fork();
        if (second != 0) {
            ::_exit(second < 0 ? 1 : 0);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) {
                ::close(null);
            }
        }
        ::umask(022);
        const passwd* pw = ::getpwuid(uid);
        if (pw == nullptr || ::chdir(pw->pw_dir) != 0) {
            if (::chdir("/") != 0) {
                ::_exit(127);
            }
        }
        std::vector<char*> cargv, cenv;
        for (auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(kNoProcess, "the program's process could not be made");
    }
    return kOk;
}
