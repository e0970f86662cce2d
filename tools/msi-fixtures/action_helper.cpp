// The program the fixture packages carry in their Binary table and run as
// custom actions: it writes a registry value outside the install
// transaction (as a product's own program does), holds an install open
// until told to go on, or ends with a given exit code.
//
// usage: action-helper setreg 32|64 HKLM\KEY NAME sz|dword DATA
//        action-helper hold SIGNAL-FIFO RELEASE-FIFO
//        action-helper exit CODE

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine/machine.h"
#include "machine/registry_store.h"

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "exit" && argc == 3) return std::atoi(argv[2]);
    if (verb == "hold" && argc == 4) {
        // Opening the first FIFO blocks until the test reads it: the test
        // knows the install has come this far. Then wait for its release.
        int out = ::open(argv[2], O_WRONLY | O_CLOEXEC);
        if (out < 0 || ::write(out, "1", 1) != 1) return 10;
        ::close(out);
        int in = ::open(argv[3], O_RDONLY | O_CLOEXEC);
        if (in < 0) return 11;
        char c;
        while (::read(in, &c, 1) > 0) {
        }
        ::close(in);
        return 0;
    }
    if (verb == "setreg" && argc == 7) {
        const std::string view = argv[2];
        const std::string full = argv[3];
        const auto sep = full.find('\\');
        machine::Hive hive;
        if (sep == std::string::npos || !machine::parseHive(full.substr(0, sep), &hive)) return 12;
        auto& reg = machine::Machine::current().registry();
        machine::RegKey key;
        const std::uint32_t access =
            KEY_ALL_ACCESS | (view == "32" ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
        if (reg.createKey(machine::RegKey::root(hive), full.substr(sep + 1), access, &key) != 0) {
            return 13;
        }
        const std::string type = argv[5];
        const std::string data = argv[6];
        long rc;
        if (type == "dword") {
            const auto v = static_cast<std::uint32_t>(std::strtoul(data.c_str(), nullptr, 10));
            rc = reg.setValue(key, argv[4], REG_DWORD, &v, 4);
        } else {
            rc = reg.setValue(key, argv[4], REG_SZ, data.c_str(),
                              static_cast<std::uint32_t>(data.size() + 1));
        }
        return rc == 0 ? 0 : 14;
    }
    std::fprintf(stderr, "action-helper: bad arguments\n");
    return 2;
}
