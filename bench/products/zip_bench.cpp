// The zip reader beside its baselines: libzip for opening and indexing a
// large archive and looking names up, zlib's own inflate loop for reading a
// large deflated entry. The archives are made at start-up, never committed.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "products/zip_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 65000;
constexpr int kLookups = 1000;
constexpr std::size_t kLargeSize = 50u * 1024 * 1024;

// A machine of its own for the run, unless the caller named one. Set
// during static initialisation so that it is in place before the first use.
fs::path gOwnMachine;
const bool gMachineChosen = [] {
    if (std::getenv("KOVA_MACHINE") == nullptr) {
        std::string templ = (fs::temp_directory_path() / "kova-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) != nullptr) {
            gOwnMachine = templ;
            setenv("KOVA_MACHINE", templ.c_str(), 1);
        }
    }
    return true;
}();

struct Fixtures {
    std::string manyPath;   // Windows path
    std::string largePath;
    fs::path manyHost, largeHost;
    std::vector<std::string> names;  // the names looked up
    std::uint64_t largeDataOffset = 0;
    std::uint64_t largeCompressed = 0;
};
Fixtures gFix;

std::string entryName(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "com/kova/runtime/pkg%03d/Class%05d.class", i % 500, i);
    return name;
}

// Text with the redundancy of real class-archive content: words from a
// small vocabulary in a pseudo-random order.
std::string largeText() {
    static const char* words[] = {"class", "method", "field", "runtime", "kova", "value",
                                  "return", "static", "final", "invoke", "object", "string",
                                  "array", "native", "public", "private", "loader", "stack"};
    std::string s;
    s.reserve(kLargeSize);
    std::uint32_t x = 12345;
    while (s.size() < kLargeSize) {
        x = x * 1103515245 + 12345;
        s += words[(x >> 16) % (sizeof words / sizeof *words)];
        s += (x & 0x100) ? ' ' : '\n';
        if ((x & 0xF000) == 0) {
            s += std::to_string(x);
        }
    }
    s.resize(kLargeSize);
    return s;
}

bool writeArchive(const fs::path& host, const std::vector<std::pair<std::string, std::string>>& entries,
                  bool deflate) {
    int error = 0;
    zip_t* za = zip_open(host.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        return false;
    }
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            zip_discard(za);
            return false;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                                 deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
    }
    return zip_close(za) == 0;
}

bool makeFixtures() {
    const machine::Machine& m = machine::Machine::current();
    gFix.manyPath = "C:\\kova-bench\\entries65000.zip";
    gFix.largePath = "C:\\kova-bench\\large50mb.zip";
    gFix.manyHost = m.hostPath(gFix.manyPath);
    gFix.largeHost = m.hostPath(gFix.largePath);
    fs::create_directories(gFix.manyHost.parent_path());

    std::vector<std::pair<std::string, std::string>> many;
    many.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        many.emplace_back(entryName(i), "x");
    }
    if (!writeArchive(gFix.manyHost, many, false)) {
        return false;
    }
    for (int i = 0; i < kLookups; ++i) {
        gFix.names.push_back(entryName((i * 65) % kEntries));
    }

    const std::string text = largeText();
    if (!writeArchive(gFix.largeHost, {{"lib/large.txt", text}}, true)) {
        return false;
    }
    // The only entry starts the file: its data follows the local header.
    std::FILE* f = std::fopen(gFix.largeHost.c_str(), "rb");
    unsigned char h[30];
    const bool ok = f != nullptr && std::fread(h, 1, sizeof h, f) == sizeof h;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (!ok) {
        return false;
    }
    gFix.largeDataOffset = 30u + (h[26] | (h[27] << 8)) + (h[28] | (h[29] << 8));
    gFix.largeCompressed = h[18] | (h[19] << 8) | (h[20] << 16) | (std::uint64_t{h[21]} << 24);
    return true;
}

void openIndexLookupOurs(benchmark::State& state) {
    for (auto _ : state) {
        ZipArchive* zip = ZIP_Open(gFix.manyPath, nullptr);
        if (zip == nullptr) {
            state.SkipWithError("ZIP_Open failed");
            return;
        }
        int found = 0;
        for (const auto& name : gFix.names) {
            ZipEntryPtr e = ZIP_FindEntry(zip, name.c_str(), static_cast<std::int32_t>(name.size()));
            found += e != nullptr;
            ZIP_FreeEntry(zip, std::move(e));
        }
        closeArchive(zip);
        if (found != kLookups) {
            state.SkipWithError("look-up failed");
            return;
        }
    }
}

void openIndexLookupLibzip(benchmark::State& state) {
    for (auto _ : state) {
        int error = 0;
        zip_t* za = zip_open(gFix.manyHost.c_str(), ZIP_RDONLY, &error);
        if (za == nullptr) {
            state.SkipWithError("zip_open failed");
            return;
        }
        int found = 0;
        for (const auto& name : gFix.names) {
            found += zip_name_locate(za, name.c_str(), 0) >= 0;
        }
        zip_discard(za);
        if (found != kLookups) {
            state.SkipWithError("look-up failed");
            return;
        }
    }
}

void readLargeOurs(benchmark::State& state) {
    std::vector<char> buffer(kLargeSize);
    ZipArchive* zip = ZIP_Open(gFix.largePath, nullptr);
    if (zip == nullptr) {
        state.SkipWithError("ZIP_Open failed");
        return;
    }
    for (auto _ : state) {
        ZipEntryPtr e = ZIP_FindEntry(zip, "lib/large.txt");
        if (!e || e->size != kLargeSize || !ZIP_ReadEntry(zip, e, buffer.data(), nullptr)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    closeArchive(zip);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}

// zlib's own loop: read the compressed data in chunks and inflate each.
void readLargeZlib(benchmark::State& state) {
    std::vector<char> buffer(kLargeSize);
    unsigned char in[16384];
    for (auto _ : state) {
        std::FILE* f = std::fopen(gFix.largeHost.c_str(), "rb");
        if (f == nullptr || std::fseek(f, static_cast<long>(gFix.largeDataOffset), SEEK_SET) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        z_stream s{};
        inflateInit2(&s, -MAX_WBITS);
        s.next_out = reinterpret_cast<Bytef*>(buffer.data());
        s.avail_out = static_cast<uInt>(buffer.size());
        std::uint64_t left = gFix.largeCompressed;
        int rc = Z_OK;
        while (left > 0 && rc != Z_STREAM_END) {
            const std::size_t want = left < sizeof in ? static_cast<std::size_t>(left) : sizeof in;
            const std::size_t got = std::fread(in, 1, want, f);
            if (got == 0) {
                break;
            }
            left -= got;
            s.next_in = in;
            s.avail_in = static_cast<uInt>(got);
            rc = inflate(&s, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                break;
            }
        }
        const bool ok = rc == Z_STREAM_END && s.total_out == kLargeSize;
        inflateEnd(&s);
        std::fclose(f);
        if (!ok) {
            state.SkipWithError("inflate failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (!makeFixtures()) {
        std::fprintf(stderr, "could not make the benchmark archives\n");
        return 1;
    }
    benchmark::RegisterBenchmark("ZipOpenIndex65000Lookup1000/ours", openIndexLookupOurs)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZipOpenIndex65000Lookup1000/baseline", openIndexLookupLibzip)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZipRead50MBDeflated/ours", readLargeOurs)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ZipRead50MBDeflated/baseline", readLargeZlib)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    fs::remove(gFix.manyHost, ec);
    fs::remove(gFix.largeHost, ec);
    if (!gOwnMachine.empty()) {
        fs::remove_all(gOwnMachine, ec);
    }
    return 0;
}
