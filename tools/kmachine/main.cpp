// kmachine: prepares and inspects the simulated Windows machine named by
// KOVA_MACHINE (registry, hosts file, trust store, system facts).
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "machine/machine.h"

int main(int argc, char** argv) {
    const char* env = std::getenv("KOVA_MACHINE");
    const std::filesystem::path root =
        env != nullptr && env[0] != '\0' ? std::filesystem::path(env) : machine::Machine::defaultRoot();
    return kmachine::run(std::vector<std::string>(argv + 1, argv + argc), root, std::cout, std::cerr);
}
