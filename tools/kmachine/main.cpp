// kmachine: prepares and inspects the simulated Windows machine named by
// KOVA_MACHINE (registry, hosts file, trust store, system facts).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "world.h"
#include "machine/machine.h"

int main(int argc, char** argv) {
    const char* env = std::getenv("KOVA_MACHINE");
    const std::filesystem::path root =
        env != nullptr && env[0] != '\0' ? std::filesystem::path(env) : machine::Machine::defaultRoot();
    // Commands that need the installer's own libraries run in a program of
    // their own: detect, au, and `msi install PACKAGE --progress [...]`.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string command = args.empty() ? "" : args[0];
    if (args.size() > 2 && command == "msi" && args[1] == "install") {
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--progress") {
                args.erase(args.begin() + static_cast<long>(i));
                args.erase(args.begin(), args.begin() + 2);
                args.insert(args.begin(), "progress");
                command = "progress";
                break;
            }
        }
    }
    if (command == "detect" || command == "au" || command == "progress") {
        // Never make a machine just to look at it.
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) {
            std::cerr << "kmachine " << command << ": no machine at " << root.string() << '\n';
            return kmachine::kFailed;
        }
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::string helper = (self.parent_path() / ("kmachine-" + command)).string();
        ::setenv("KOVA_MACHINE", root.c_str(), 1);
        std::vector<char*> helperArgs;
        for (auto& a : args) helperArgs.push_back(a.data());
        helperArgs.push_back(nullptr);
        ::execv(helper.c_str(), helperArgs.data());
        std::cerr << "kmachine " << command << ": cannot run " << helper << ": "
                  << std::strerror(errno) << '\n';
        return kmachine::kFailed;
    }
    if (command == "world" && std::find(args.begin(), args.end(), "/?") == args.end()) {
        return kmachine::worldCommand(args, root, std::cout, std::cerr);
    }
    return kmachine::run(args, root, std::cout, std::cerr);
}
