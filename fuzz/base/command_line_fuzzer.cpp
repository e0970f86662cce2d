// Splits arbitrary command lines with the Windows rules; joining the pieces
// must give a line that splits into the same pieces, whatever the program
// name holds (split can give one with quotes inside, `exe"file"path`). The
// same bytes, cut at NUL bytes, also serve as an argument vector: it must
// survive a join and a split unless its program name is one no command line
// carries, and then join must refuse it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/command_line.h"

namespace {

bool carriable(const std::string& program) {
    return program.find('"') == std::string::npos ||
           (program.front() != '"' && program.find_first_of(" \t") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto argv = cmdline::split(line);
    const std::string joined = cmdline::join(argv);  // must not throw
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
    if (!carriable(pieces.front())) {
        try {
            cmdline::join(pieces);
        } catch (const std::invalid_argument&) {
            return 0;
        }
        __builtin_trap();
    }
    if (cmdline::split(cmdline::join(pieces)) != pieces) {
        __builtin_trap();
    }
    return 0;
}
