#include "machine/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace machine {

namespace {

std::string hostUserName() {
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name[0] != '\0') {
        return pw->pw_name;
    }
    return "User";
}

}  // namespace

Machine::Machine(std::filesystem::path root) : root_(std::move(root)), userName_(hostUserName()) {
    std::error_code ec;
    std::filesystem::create_directories(root_ / "drive_c", ec);
    if (ec) {
        throw Error("cannot create machine root " + root_.string() + ": " + ec.message(), 3);
    }
    root_ = std::filesystem::canonical(root_);
}

std::filesystem::path Machine::defaultRoot() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data) / "kova" / "machine";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        if (const passwd* pw = getpwuid(geteuid()); pw != nullptr) {
            home = pw->pw_dir;
        }
    }
    return std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "share" / "kova" /
           "machine";
}

Machine& Machine::current() {
    static Machine instance([] {
        const char* env = std::getenv("KOVA_MACHINE");
        return env != nullptr && env[0] != '\0' ? std::filesystem::path(env) : defaultRoot();
    }());
    return instance;
}

std::filesystem::path Machine::hostPath(std::string_view windowsPath) const {
    if (windowsPath.size() < 3 || (windowsPath[0] != 'C' && windowsPath[0] != 'c') ||
        windowsPath[1] != ':' || (windowsPath[2] != '\\' && windowsPath[2] != '/')) {
        throw Error("not a path on this machine: " + std::string(windowsPath), 3);
    }
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&] {
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (parts.empty()) {
                throw Error("path leaves the drive: " + std::string(windowsPath), 3);
            }
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
        part.clear();
    };
    for (char c : windowsPath.substr(3)) {
        if (c == '\\' || c == '/') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    std::filesystem::path host = root_ / "drive_c";
    for (const auto& p : parts) {
        host /= p;
    }
    return host;
}

bool Machine::useSystemTrustBundle() const {
    std::error_code ec;
    return !std::filesystem::exists(trustStoreDir() / "system-bundle-off", ec);
}

std::string Machine::tempPath() const {
    std::string temp = "C:\\Users\\" + userName_ + "\\AppData\\Local\\Temp\\";
    std::error_code ec;
    std::filesystem::create_directories(hostPath(temp), ec);
    return temp;
}

}  // namespace machine
