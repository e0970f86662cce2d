#pragma once
// Helpers of the process and browser tests: fixture programs (shell scripts)
// inside the test machine, a folder any account may write their records
// to, and the log captured while a test runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "machine/machine.h"

namespace proctest {

namespace fs = std::filesystem;

// Lets every account enter the folders from the machine root down to `dir`,
// so that a program started as another user can be run from there.
inline void openForAll(const fs::path& dir) {
    const fs::path root = fs::canonical(machine::Machine::current().root());
    fs::path p = fs::canonical(dir);
    while (true) {
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                               fs::perms::group_exec,
                        fs::perm_options::add);
        if (p == root || p == p.parent_path()) break;
        p = p.parent_path();
    }
}

// Writes a shell script at the Windows path `windowsPath` of the test
// machine and returns its host path.
inline fs::path writeScript(const std::string& windowsPath, const std::string& body) {
    const fs::path host = machine::Machine::current().hostPath(windowsPath);
    fs::create_directories(host.parent_path());
    {
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
    }
    fs::permissions(host, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    openForAll(host.parent_path());
    return host;
}

// A fresh host folder that every account may write to, removed at the end.
class RecordDir {
public:
    RecordDir() {
        std::string templ = (fs::temp_directory_path() / "kova-records-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
        fs::permissions(path_, fs::perms::all);
    }
    ~RecordDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    RecordDir(const RecordDir&) = delete;
    RecordDir& operator=(const RecordDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits for a file that another process writes whole (written beside and
// renamed) to appear; false after 20 s.
inline bool waitForFile(const fs::path& p) {
    for (int i = 0; i < 2000; ++i) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether a process has ended (gone, or a zombie nobody reaped yet).
inline bool ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const auto close = stat.rfind(") ");
    return close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

inline bool waitForEnd(int pid) {
    for (int i = 0; i < 2000; ++i) {
        if (ended(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Sends the log to a file of its own while it lives; text() reads it.
class LogCapture {
public:
    explicit LogCapture(const std::string& name)
        : path_(fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()) + ".log")),
          saved_(Logger::instance().path()) {
        fs::remove(path_);
        Logger::instance().setPath(path_.string());
    }
    ~LogCapture() { Logger::instance().setPath(saved_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return slurp(path_); }

private:
    fs::path path_;
    std::string saved_;
};

// Sets an environment variable for one scope, or unsets it with null.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvScope() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A record written whole: beside the target, then renamed. The target may
// name shell variables ("$tag").
inline std::string recordCommand(const std::string& target, const std::string& what) {
    return what + " > \"" + target + ".tmp\" && mv \"" + target + ".tmp\" \"" + target + "\"\n";
}

}  // namespace proctest
