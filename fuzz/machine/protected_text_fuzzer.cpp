// Opens arbitrary text as a stored protected setting is opened: Base64 text
// to bytes, then the bytes as a protected blob. Text that is not Base64 must
// be refused with 13 or 87, never read past; decoded bytes must survive
// their own text form; and no blob that protect did not make may ever open.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "machine/data_protection.h"
#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;

machine::Machine& fuzzMachine() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() /
                           ("kova-protect-fuzz-" + std::to_string(::getpid()));
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() /
                               ("kova-protect-fuzz-" + std::to_string(::getpid())),
                           ec);
        });
        return d;
    }();
    static machine::Machine m(dir);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t needed = 0;
    const unsigned long rc = machine::base64ToBinary(text, size, nullptr, &needed);
    if (rc != 0) {
        if (rc != machine::dperr::InvalidData && rc != machine::dperr::InvalidParameter) {
            std::abort();
        }
        return 0;
    }
    std::vector<std::uint8_t> bytes(needed + 1, 0xA5);
    std::size_t got = needed;
    if (machine::base64ToBinary(text, size, bytes.data(), &got) != 0 || got != needed ||
        bytes[needed] != 0xA5) {
        std::abort();
    }
    bytes.resize(got);
    // Unused low bits of the last character are ignored, as the system's
    // decoder does, so only the way back is exact.
    if (machine::base64Decode(machine::base64Encode(bytes)) != bytes) std::abort();
    if (bytes.empty()) return 0;
    try {
        machine::DataProtection(fuzzMachine()).unprotect(bytes);
    } catch (const machine::Error& e) {
        const unsigned long code = e.code();
        if (code == machine::dperr::InvalidData || code == machine::dperr::InvalidParameter) {
            return 0;
        }
    }
    std::abort();
}
