// Splits arbitrary command lines with the Windows rules; joining the pieces
// must give a line that splits into the same pieces.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto argv = cmdline::split(line);
    std::string joined;
    try {
        joined = cmdline::join(argv);
    } catch (const std::invalid_argument&) {
        return 0;  // split never gives a quote in argv[0]
    }
    if (argv.empty() ? !joined.empty() : cmdline::split(joined) != argv) {
        __builtin_trap();
    }
    return 0;
}
