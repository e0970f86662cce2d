#pragma once
// Helpers shared by the machine tests.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kova_test {

// A fresh host folder, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "kova-machine-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A name no other test process uses at the same time.
inline std::string unique(const std::string& base) {
    return base + "-" + std::to_string(::getpid());
}

}  // namespace kova_test
