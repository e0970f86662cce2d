// Applies arbitrary text as a registry file to a fresh registry: malformed
// lines are skipped, a file that is not a registry file ends in
// RegTextError, never in a crash, a hang or another exception. Whatever
// was imported must survive its own text form: its export, imported into
// another fresh registry, exports the same text.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "machine/registry_store.h"
#include "machine/winreg.h"
#include "reg_text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kView = KEY_WOW64_64KEY;

// Two fresh databases per input: in memory-backed storage when there is
// some, since disk syncs would leave the fuzzer a few runs a second.
fs::path scratchDir() {
    static const fs::path dir = [] {
        const std::string name = "kova-reg-import-fuzz-" + std::to_string(::getpid());
        std::error_code ec;
        if (fs::create_directories(fs::path("/dev/shm") / name, ec) && !ec) {
            return fs::path("/dev/shm") / name;
        }
        return fs::temp_directory_path() / name;
    }();
    static const bool cleanup = [] {
        return std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratchDir(), ec);
        }) == 0;
    }();
    (void)cleanup;
    return dir;
}

std::unique_ptr<machine::RegistryStore> freshStore(const std::string& name) {
    const fs::path dir = scratchDir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return std::make_unique<machine::RegistryStore>(dir, true, "S-1-5-21-1-2-3-1001");
}

constexpr machine::Hive kHives[] = {machine::Hive::LocalMachine, machine::Hive::Users};

std::string exportHive(machine::RegistryStore& store, machine::Hive hive) {
    machine::RegKey root = machine::RegKey::root(hive);
    root.access = KEY_READ | kView;
    root.view = kView;
    std::ostringstream out;
    kmachine::exportKey(store, root, out);
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = freshStore("a");
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        kmachine::importText(*first, in, kView);
    } catch (const kmachine::RegTextError&) {
        // Not a registry file, or one applied up to a bad line.
    }
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        texts[i] = exportHive(*first, kHives[i]);
    }
    first.reset();

    // Back in through regedit's form of the same text: UTF-16LE, CRLF.
    auto second = freshStore("b");
    for (const std::string& text : texts) {
        std::istringstream again(kmachine::regeditFile(text));
        std::vector<std::string> warnings;
        kmachine::importText(*second, again, kView, &warnings);
        if (!warnings.empty()) {
            std::abort();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (exportHive(*second, kHives[i]) != texts[i]) {
            std::abort();
        }
    }
    return 0;
}
