#include "helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kmachine {

namespace {

namespace fs = std::filesystem;

// Beside the running kmachine, else where the build put it.
fs::path helperPath() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / "kmachine-browsers";
        if (fs::exists(beside, ec)) return beside;
    }
    return KMACHINE_BROWSERS_HELPER;
}

void copyOut(int fd, std::ostream& to) {
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) to.write(buf, n);
}

}  // namespace

int runBrowsersHelper(const std::vector<std::string>& args, const fs::path& root, std::ostream& out,
                      std::ostream& err) {
    const std::string program = helperPath().string();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KOVA_MACHINE=", 13) != 0) env.emplace_back(*e);
    }
    env.push_back("KOVA_MACHINE=" + root.string());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    const int outFd = ::memfd_create("kmachine-out", MFD_CLOEXEC);
    const int errFd = ::memfd_create("kmachine-err", MFD_CLOEXEC);
    if (outFd < 0 || errFd < 0) {
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        err << "ERROR: cannot run " << program << ": " << std::strerror(errno) << '\n';
        return 1;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
    ::posix_spawn_file_actions_destroy(&actions);
    int code = 1;
    if (rc != 0) {
        err << "ERROR: cannot run " << program << ": " << std::strerror(rc) << '\n';
    } else {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        copyOut(outFd, out);
        copyOut(errFd, err);
    }
    ::close(outFd);
    ::close(errFd);
    return code;
}

}  // namespace kmachine
