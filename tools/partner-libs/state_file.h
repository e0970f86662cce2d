#pragma once
// The stand-in libraries' answers and their call record: "<name>.state"
// (key=value lines) and "<name>.calls" (one line per call) in the folder the
// library was loaded from, or in $KOVA_PARTNER_STATE_DIR when it was loaded
// from memory (the sponsor library always is).

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace standin {

inline std::string stateDir(const void* anchor) {
    Dl_info info{};
    if (dladdr(anchor, &info) != 0 && info.dli_fname != nullptr) {
        std::string path = info.dli_fname;
        const auto slash = path.rfind('/');
        if (path.rfind("/proc/", 0) != 0 && slash != std::string::npos) {
            return path.substr(0, slash);
        }
    }
    const char* env = std::getenv("KOVA_PARTNER_STATE_DIR");
    return env != nullptr ? env : ".";
}

inline int stateValue(const void* anchor, const char* name, const std::string& key, int fallback) {
    std::ifstream in(stateDir(anchor) + "/" + name + ".state");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            return std::atoi(line.c_str() + key.size() + 1);
        }
    }
    return fallback;
}

inline void recordCall(const void* anchor, const char* name, const std::string& line) {
    std::ofstream out(stateDir(anchor) + "/" + name + ".calls", std::ios::app);
    out << line << '\n';
}

}  // namespace standin
