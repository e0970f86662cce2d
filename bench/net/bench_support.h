#pragma once
// Set-up shared by the network benchmarks: a private machine that trusts
// the vendor site's CA, and large files made at run time.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vendor_site.h"

namespace netbench {

// The process's machine is fixed by static initialisation, so a benchmark
// program first re-runs itself on a private machine of its own (never the
// user's): call at the top of main.
inline std::filesystem::path prepareMachine(char** argv) {
    const char* marker = std::getenv("KOVA_NET_BENCH_ROOT");
    if (marker == nullptr) {
        const auto root =
            std::filesystem::temp_directory_path() / ("kova-net-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "machine" / "trust");
        std::filesystem::copy_file(vendor::VendorSite::caCertFile(), root / "machine" / "trust" / "vendor-test-ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        ::setenv("KOVA_MACHINE", (root / "machine").c_str(), 1);
        ::setenv("KOVA_NET_BENCH_ROOT", root.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        std::exit(1);
    }
    return marker;
}

// A file of `megabytes` MiB of pseudo-random bytes.
inline void makeFile(const std::filesystem::path& path, std::size_t megabytes) {
    std::filesystem::create_directories(path.parent_path());
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == megabytes << 20) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(megabytes);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t i = 0; i < megabytes; ++i) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

}  // namespace netbench
