// Product detection against a machine with 10 and then 40 installed
// runtimes, reported as time per product, beside the bare package read it
// is built on (libmsi: open a package, select one property).
#include <benchmark/benchmark.h>
#include <libmsi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine/machine.h"
#include "msi/action_data.h"
#include "package_writer.h"
#include "products/kova_environment.h"

namespace {

constexpr int kMaxRuntimes = 40;

std::string two(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

// A 64-bit legacy runtime 1.8.0_<n>, product code by template row 10.
std::string packagePath(int n) {
    return "C:\\bench\\packages\\krt8u" + two(n) + ".msi";
}

void writeRuntimePackage(int n) {
    const std::string release = "1.8.0_" + two(n);
    const std::string code = "{7B1E0A53-4C2D-4F6A-9E8B-D9B64180" + two(n) + "B1}";
    const std::filesystem::path file = machine::Machine::current().hostPath(packagePath(n));
    std::filesystem::create_directories(file.parent_path());
    fixtures::PackageWriter w(file);
    w.property("ProductCode", code);
    w.property("UpgradeCode", "{7B1E0A53-4C2D-4F6A-9E8B-0000000000B1}");
    w.property("ProductName", "Kova 8 Update " + std::to_string(n) + " (64-bit)");
    w.property("ProductVersion", "8.0." + std::to_string(n * 10) + ".7");
    w.property("Manufacturer", "KovaSoft");
    w.property("ALLUSERS", "1");
    w.property("FullVersion", release + "-b07");
    w.property("MODE", "D");
    w.directory("TARGETDIR", "", "SourceDir");
    w.directory("ProgramFiles64Folder", "TARGETDIR", ".");
    w.directory("KovaDir", "ProgramFiles64Folder", "Kova");
    w.directory("INSTALLDIR", "KovaDir", "bench8u" + two(n));
    w.directory("BinDir", "INSTALLDIR", "bin");
    w.directory("LibDir", "INSTALLDIR", "lib");
    w.component("Main", "INSTALLDIR", 256);
    w.createFolder("INSTALLDIR", "Main");
    w.component("Bin", "BinDir", 256);
    w.component("Lib", "LibDir", 256);
    const std::string exe = "not a program";
    w.file({"kova.exe", "Bin", "kova.exe", {exe.begin(), exe.end()}});
    w.file({"rt.kar", "Lib", "rt.kar",
            fixtures::storedZip(
                {{"META-INF/MANIFEST.MF",
                  "Manifest-Version: 1.0\r\nImplementation-Version: " + release + "\r\n"}})});
    const std::string key = "SOFTWARE\\KovaSoft\\Kova Runtime Environment\\" + release;
    w.registry("KovaHome", 2, key, "KovaHome", "[INSTALLDIR]", "Main");
    w.registry("MsiMode", 2, key + "\\MSI", "MODE", "[MODE]", "Main");
    w.customAction("SetInstallLocation", 51, "ARPINSTALLLOCATION", "[INSTALLDIR]");
    w.sequence("SetInstallLocation", "", 1450);
    const std::pair<const char*, int> actions[] = {
        {"CostInitialize", 800},     {"FileCost", 900},
        {"CostFinalize", 1000},      {"InstallValidate", 1400},
        {"InstallInitialize", 1500}, {"CreateFolders", 3700},
        {"InstallFiles", 4000},      {"WriteRegistryValues", 5000},
        {"RegisterProduct", 6100},   {"PublishProduct", 6400},
        {"InstallFinalize", 6700},
    };
    for (const auto& [name, seq] : actions) w.sequence(name, "", seq);
    std::string packageCode = code;
    packageCode[1] = 'F';
    w.finish("x64", packageCode);
}

int gInstalled = 0;

void ensureInstalled(int count) {
    for (; gInstalled < count; ++gInstalled) {
        const int n = gInstalled + 1;
        writeRuntimePackage(n);
        msi::ActionData data = msi::ActionData::forInstall();
        data.packagePath = packagePath(n);
        msi::installProduct(data);
    }
}

constexpr int kAll = kova_filter::Runtimes | kova_filter::DevKits | kova_filter::GfxToolkits |
                     kova_filter::Bits32 | kova_filter::Bits64;

void BM_Detect_ours(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ensureInstalled(count);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<InstalledKova> found = KovaEnvironment::detect(kAll);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (static_cast<int>(found.size()) != count) {
            state.SkipWithError("detection missed installed runtimes");
            return;
        }
        state.SetIterationTime(took.count() / count);  // per product
    }
    state.counters["products"] = count;
}

void BM_Detect_baseline(benchmark::State& state) {
    ensureInstalled(1);
    const std::string host = machine::Machine::current().hostPath(packagePath(1)).string();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        LibmsiDatabase* db =
            libmsi_database_new(host.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, nullptr);
        LibmsiQuery* query =
            db == nullptr
                ? nullptr
                : libmsi_query_new(
                      db, "SELECT `Value` FROM `Property` WHERE `Property` = 'ProductCode'",
                      nullptr);
        gchar* value = nullptr;
        if (query != nullptr && libmsi_query_execute(query, nullptr, nullptr)) {
            if (LibmsiRecord* rec = libmsi_query_fetch(query, nullptr)) {
                value = libmsi_record_get_string(rec, 1);
                g_object_unref(rec);
            }
            libmsi_query_close(query, nullptr);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const bool ok = value != nullptr;
        g_free(value);
        if (query != nullptr) g_object_unref(query);
        if (db != nullptr) g_object_unref(db);
        if (!ok) {
            state.SkipWithError("package read failed");
            return;
        }
        state.SetIterationTime(took.count());
    }
}

// Fixed iteration counts: libmsi keeps one descriptor open for every
// package it has opened, so an open-ended run would exhaust them.
constexpr int kIterations = 50;
BENCHMARK(BM_Detect_ours)
    ->Name("KovaDetect/ours")
    ->Arg(10)
    ->Arg(kMaxRuntimes)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Detect_baseline)
    ->Name("KovaDetect/baseline")
    ->Arg(10)
    ->Arg(kMaxRuntimes)
    ->UseManualTime()
    ->Iterations(kIterations)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The process's machine is fixed when the program loads: re-run on a
    // private one, never the user's.
    if (std::getenv("KOVA_DETECT_BENCH_ROOT") == nullptr) {
        const auto root = std::filesystem::temp_directory_path() /
                          ("kova-detect-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        ::setenv("KOVA_MACHINE", (root / "machine").c_str(), 1);
        ::setenv("KOVA_DETECT_BENCH_ROOT", root.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    const std::filesystem::path root = std::getenv("KOVA_DETECT_BENCH_ROOT");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
