// Splits arbitrary command lines with the Windows rules; joining the pieces
// must give a line that splits into the same pieces. The same bytes, cut at
// NUL bytes, also serve as an argument vector that must survive a join and
// a split.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

    std::vector<std::string> pieces{""};
    for (char c : line) {
        if (c == '\0') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    if (pieces.front().find('"') != std::string::npos) {
        return 0;
    }
    if (cmdline::split(cmdline::join(pieces)) != pieces) {
        __builtin_trap();
    }
    return 0;
}
