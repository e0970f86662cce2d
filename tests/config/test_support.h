#pragma once
// Helpers shared by the settings tests: a scratch folder on the test
// machine's drive, and file access through its host path.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "machine/machine.h"

namespace config_test {

// A fresh folder C:\kova-tests\<suite>.<test>-<pid> on the test machine.
class ScratchFolder {
public:
    ScratchFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name() + "-" +
                           std::to_string(::getpid());
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        windows_ = "C:\\kova-tests\\" + name;
        host_ = machine::Machine::current().hostPath(windows_);
        std::filesystem::remove_all(host_);
        std::filesystem::create_directories(host_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(host_, ec);
    }
    // "C:\kova-tests\...\<relative>" with backslashes.
    std::string windows(const std::string& relative) const { return windows_ + "\\" + relative; }
    std::filesystem::path host(const std::string& relative) const {
        return machine::Machine::current().hostPath(windows(relative));
    }
    const std::string& windowsRoot() const { return windows_; }

private:
    std::string windows_;
    std::filesystem::path host_;
};

inline std::string readHost(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeHost(const std::filesystem::path& p, const std::string& data, mode_t mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << data;
    }
    ::chmod(p.c_str(), mode);
}

inline mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace config_test
