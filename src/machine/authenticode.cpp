// Runs osslsigncode against a bundle of the machine's trust roots and reads
// its verdict from its output, since it exits 1 for every kind of failure.

#include "machine/authenticode.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "machine/machine.h"

extern char** environ;

namespace machine {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// The tool's report is a few kilobytes; more is not read.
constexpr std::size_t kMaxOutput = 256 * 1024;

// A private folder of the machine for the root bundle and the tool's report,
// removed with everything in it when the verification ends. Its holder keeps
// a lock on a file inside for as long as it lives, so the folder of a run
// killed meanwhile is known by its free lock and swept by the next one.
class ScratchDir {
public:
    explicit ScratchDir(const fs::path& parent) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        sweepDead(parent);
        std::string pattern = (parent / "verify-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        lock_ = ::open((fs::path(pattern) / kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       0600);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
            fs::remove_all(pattern, ec);
            return;
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
        if (lock_ >= 0) ::close(lock_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    static constexpr const char* kLockName = ".held";

    // A folder whose lock nobody holds belongs to a dead verification. One
    // without a lock file yet is being made by a live one: left alone.
    static void sweepDead(const fs::path& parent) {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path dir = it->path();
            if (dir.filename().string().rfind("verify-", 0) != 0 || !fs::is_directory(fs::symlink_status(dir, ec))) {
                continue;
            }
            const int fd = ::open((dir / kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                std::error_code rc;
                fs::remove_all(dir, rc);
            }
            ::close(fd);
        }
    }

    fs::path path_;
    int lock_ = -1;
};

bool appendFile(std::ofstream& out, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    out << in.rdbuf() << '\n';
    return true;
}

// Every trusted root in one PEM file, as the tool takes a single CA file.
bool writeRootBundle(const Machine& m, const fs::path& bundle) {
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    std::error_code ec;
    for (fs::directory_iterator it(m.trustStoreDir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".pem" && it->is_regular_file(ec)) {
            appendFile(out, it->path());
        }
    }
    if (m.useSystemTrustBundle()) {
        appendFile(out, kSystemBundle);
    }
    return static_cast<bool>(out.flush());
}

// Runs the tool (by its full path) with stdin from /dev/null and both outputs into `report`;
// returns its exit status, or -1 when it could not run.
int runTool(const std::vector<std::string>& args, const fs::path& report) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readReport(const fs::path& report) {
    std::ifstream in(report, std::ios::binary);
    std::string text(kMaxOutput, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string lastLines(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.find_first_not_of(" \t\r") != std::string::npos) {
            if (!last.empty()) {
                last += "; ";
            }
            last += line;
            if (last.size() > 400) {
                last.erase(0, last.size() - 400);
            }
        }
    }
    return last;
}

}  // namespace

std::int32_t verifyAuthenticode(const fs::path& hostFile, std::string* detail) {
    const Machine& m = Machine::current();
    ScratchDir scratch(m.root() / "tmp");
    if (scratch.path().empty()) {
        if (detail) *detail = "cannot make a scratch folder";
        return kTrustSystemError;
    }
    const fs::path bundle = scratch.path() / "roots.pem";
    const fs::path report = scratch.path() / "report.txt";
    if (!writeRootBundle(m, bundle)) {
        if (detail) *detail = "cannot write the trust bundle";
        return kTrustSystemError;
    }
    const int status = runTool({KOVA_OSSLSIGNCODE, "verify", "-in", hostFile.string(), "-CAfile", bundle.string()},
                               report);
    const std::string text = readReport(report);
    if (detail) {
        *detail = lastLines(text);
    }
    if (status == 0 && text.find("Signature verification: ok") != std::string::npos) {
        return kTrustSuccess;
    }
    if (status < 0) {
        return kTrustSystemError;
    }
    // Order matters: a changed file may also fail its chain check.
    if (text.find("No signature found") != std::string::npos) {
        return kTrustNoSignature;
    }
    if (text.find("MISMATCH") != std::string::npos) {
        return kTrustBadDigest;
    }
    if (text.find("certificate verify error") != std::string::npos ||
        text.find("Failed signing certificate chain") != std::string::npos) {
        return kTrustSubjectNotTrusted;
    }
    return kTrustSystemError;
}

}  // namespace machine
