// Download throughput against `curl -o`, and SHA-256 of a file against
// `sha256sum`, each pair in the same run on the same data.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

#include "bench_support.h"
#include "net/hash_sha256.h"
#include "machine/machine.h"
#include "net/http_connection.h"

extern char** environ;

namespace {

constexpr std::size_t kMegabytes = 256;

struct World {
    std::filesystem::path root;
    std::filesystem::path big;
    std::unique_ptr<vendor::VendorSite> site;
};

std::filesystem::path gRoot;

World& world() {
    static World w = [] {
        World x;
        x.root = gRoot;
        x.big = x.root / "site" / "big.bin";
        netbench::makeFile(x.big, kMegabytes);
        vendor::VendorSite::Options options;
        options.root = x.root / "site";
        x.site = std::make_unique<vendor::VendorSite>(options);
        x.site->start();
        HttpConnection::globalInit();
        return x;
    }();
    return w;
}

// Runs a program with an argument vector (no shell); true when it exits 0.
bool runProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Download_ours(benchmark::State& state) {
    World& w = world();
    // A file of the machine, as the installer names it; curl writes beside it.
    const std::string target = "C:\\bench\\out\\ours.bin";
    for (auto _ : state) {
        HttpConnection::Request request;
        request.url = w.site->baseUrl() + "/big.bin";
        HttpConnection::connect(request, true).saveToFile(target);
    }
    if (std::filesystem::file_size(machine::Machine::current().hostPath(target)) != kMegabytes << 20) {
        state.SkipWithError("short download");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kMegabytes << 20)));
}

void Download_baseline(benchmark::State& state) {
    World& w = world();
    const auto hostTarget = machine::Machine::current().hostPath("C:\\bench\\out\\curl.bin");
    const std::string target = hostTarget.string();
    std::filesystem::create_directories(hostTarget.parent_path());
    for (auto _ : state) {
        if (!runProgram({"curl", "-sS", "--http1.1", "--cacert", vendor::VendorSite::caCertFile().string(), "-o",
                         target, w.site->baseUrl() + "/big.bin"})) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kMegabytes << 20)));
}

void Sha256_ours(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        HashSHA256 hash;
        hash.appendFile(w.big.string());
        benchmark::DoNotOptimize(hash.getValue());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kMegabytes << 20)));
}

void Sha256_baseline(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        if (!runProgram({"sh", "-c", "exec sha256sum \"$0\" >/dev/null", w.big.string()})) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kMegabytes << 20)));
}

}  // namespace

BENCHMARK(Download_ours)->Name("net/download_256MB/ours")->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Download_baseline)->Name("net/download_256MB/baseline")->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sha256_ours)->Name("net/sha256_256MB/ours")->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sha256_baseline)->Name("net/sha256_256MB/baseline")->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    gRoot = netbench::prepareMachine(argv);
    world();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    world().site->stop();
    std::filesystem::remove_all(world().root, ec);
    return 0;
}
