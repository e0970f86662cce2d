// Writes COUNT values PREFIX<n> = n into HKLM\SOFTWARE\Race of the machine at
// ROOT, creating the key when needed; for the two-writer test.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine/machine.h"
#include "machine/registry_store.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: registry_writer ROOT PREFIX COUNT\n");
        return 2;
    }
    try {
        machine::Machine m(argv[1]);
        const int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i) {
            machine::RegKey key;
            // Open, write, close per value: the pattern of the installer.
            long rc = m.registry().createKey(machine::RegKey::root(machine::Hive::LocalMachine),
                                             "SOFTWARE\\Race", KEY_ALL_ACCESS, &key);
            if (rc == 0) {
                const std::uint32_t v = static_cast<std::uint32_t>(i);
                rc = m.registry().setValue(key, argv[2] + std::to_string(i), REG_DWORD, &v, 4);
            }
            if (rc != 0) {
                std::fprintf(stderr, "write %d failed: %ld\n", i, rc);
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
