// Opens arbitrary bytes as a zip archive, indexes it, looks every entry up
// by name and reads it. A hostile archive must end in an error, never in a
// crash, a hang or a huge allocation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "products/zip_reader.h"

namespace {

constexpr std::int32_t kMaxEntries = 64;
constexpr std::uint64_t kMaxFixedRead = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Logger::instance().setPath("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string message;
    ZipArchive* zip = ZIP_OpenSource(makeMemoryZipSource(bytes), "fuzz.zip", &message);
    if (zip == nullptr) {
        return 0;
    }
    std::vector<std::string> names;
    const std::int32_t count = ZIP_EntryCount(zip);
    for (std::int32_t i = 0; i < count && i < kMaxEntries; ++i) {
        ZipEntryPtr e = ZIP_GetEntry(zip, i);
        if (!e) {
            continue;
        }
        names.push_back(e->name);
        // The low-level read into a buffer of the claimed size, when small.
        if (e->size <= kMaxFixedRead) {
            std::vector<char> buffer(e->size + 1);
            std::vector<char> name(e->name.size() + 1);
            if (!ZIP_ReadEntry(zip, e, buffer.data(), name.data()) && !e) {
                std::abort();  // a failed read keeps the entry with its caller
            }
        }
        ZIP_FreeEntry(zip, std::move(e));
    }
    closeArchive(zip);

    try {
        ZipFile file(makeMemoryZipSource(bytes), "fuzz.zip");
        for (const auto& name : names) {
            try {
                const std::string text = file.extractEntryAsUtf8String(name);
                // Found by name: the folder retry only adds a "/".
                ZipFileEntry again(file.archive(), name);
                if (again.entry().size != text.size()) {
                    std::abort();
                }
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
