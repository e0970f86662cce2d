// kmachine: prepares and inspects the simulated Windows machine named by
// KOVA_MACHINE (registry, hosts file, trust store, system facts).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "machine/machine.h"

int main(int argc, char** argv) {
    const char* env = std::getenv("KOVA_MACHINE");
    const std::filesystem::path root =
        env != nullptr && env[0] != '\0' ? std::filesystem::path(env) : machine::Machine::defaultRoot();
    if (argc > 1 && std::string(argv[1]) == "detect") {
        // Never make a machine just to look at it.
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) {
            std::cerr << "kmachine detect: no machine at " << root.string() << '\n';
            return kmachine::kFailed;
        }
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::string helper = (self.parent_path() / "kmachine-detect").string();
        ::setenv("KOVA_MACHINE", root.c_str(), 1);
        ::execv(helper.c_str(), argv + 1);
        std::cerr << "kmachine detect: cannot run " << helper << ": " << std::strerror(errno) << '\n';
        return kmachine::kFailed;
    }
    return kmachine::run(std::vector<std::string>(argv + 1, argv + argc), root, std::cout, std::cerr);
}
