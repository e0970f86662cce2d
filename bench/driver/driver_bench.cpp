// In-process LZMA unpacking of a 256 MB package against `xz --format=lzma
// -dc` of the same file, and Authenticode verification of a 64 MB signed
// image against a bare `osslsigncode verify`, each pair in the same run.
// The unpacking's peak memory is reported for a 16 MB and a 256 MB package:
// it must not grow with the size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "base/lzma_alone.h"
#include "machine/authenticode.h"
#include "machine/machine.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

// Runs a program with an argument vector (no shell), its output into
// `stdoutFile` when given; true when it exits 0.
bool run(std::vector<std::string> args, const std::string& stdoutFile = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdoutFile.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (!started || waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Data that compresses like a package does: text-like runs and random bytes.
void makePackage(const fs::path& path, std::size_t megabytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
    std::vector<char> block(1 << 20);
    for (std::size_t m = 0; m < megabytes; ++m) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t r = rng();
            for (int k = 0; k < 8; ++k) {
                block[i + static_cast<std::size_t>(k)] =
                    (i / 4096) % 3 == 0 ? static_cast<char>(r >> (8 * k)) : static_cast<char>('a' + (r >> (8 * k)) % 7);
            }
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

struct Files {
    fs::path dir;
    std::string compressed16, compressed256, signedImage, roots;
};

Files& files() {
    static Files f = [] {
        Files x;
        auto& m = machine::Machine::current();
        x.dir = m.hostPath("C:\\bench");
        fs::create_directories(x.dir);
        for (std::size_t mb : {16u, 256u}) {
            const fs::path raw = x.dir / ("raw" + std::to_string(mb));
            makePackage(raw, mb);
            const std::string lzma = (x.dir / ("pkg" + std::to_string(mb) + ".lzma")).string();
            run({"xz", "--format=lzma", "-1", "-c", raw.string()}, lzma);
            fs::remove(raw);
            (mb == 16 ? x.compressed16 : x.compressed256) = lzma;
        }
        // A 64 MB image: a PE whose resource is the payload, signed under
        // the test CA.
        const fs::path payload = x.dir / "payload.bin";
        makePackage(payload, 64);
        std::ofstream(x.dir / "big.rc") << "1 RCDATA \"" << payload.string() << "\"\n";
        run({KOVA_BENCH_WINDRES, std::string("--preprocessor=") + KOVA_BENCH_CPP, "-O", "coff", "-i",
             (x.dir / "big.rc").string(), "-o", (x.dir / "big.o").string()});
        run({KOVA_BENCH_LD, "-s", "-e", "0", "-o", (x.dir / "big.exe").string(), (x.dir / "big.o").string()});
        const std::string certs = KOVA_BENCH_CERTS;
        run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             (x.dir / "k.pem").string(), "-out", (x.dir / "c.csr").string(), "-subj", "/CN=Bench Signing"});
        std::ofstream(x.dir / "c.ext") << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                          "extendedKeyUsage=codeSigning\n";
        run({"openssl", "x509", "-req", "-in", (x.dir / "c.csr").string(), "-CA", certs + "/ca.pem", "-CAkey",
             certs + "/ca-key.pem", "-set_serial", "7", "-days", "30", "-extfile", (x.dir / "c.ext").string(),
             "-out", (x.dir / "c.pem").string()});
        x.signedImage = (x.dir / "big-signed.exe").string();
        run({"osslsigncode", "sign", "-certs", (x.dir / "c.pem").string(), "-key", (x.dir / "k.pem").string(),
             "-h", "sha256", "-in", (x.dir / "big.exe").string(), "-out", x.signedImage});
        fs::copy_file(certs + "/ca.pem", m.trustStoreDir() / "bench-ca.pem", fs::copy_options::overwrite_existing);
        x.roots = certs + "/ca.pem";
        return x;
    }();
    return f;
}

long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void unpack(benchmark::State& state, const std::string& source, std::size_t megabytes) {
    const std::string out = "C:\\bench\\unpacked";
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(FileUtils::hostPath(out), ec);
        std::string why;
        if (decodeLzmaAloneFile(source, out, LzmaDecodeLimits{}, &why) != 0) state.SkipWithError(why.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * megabytes) << 20);
    state.counters["peak_rss_mb"] = static_cast<double>(peakRssKb()) / 1024.0;
}

std::string windowsPath(const std::string& host) {
    return "C:\\bench\\" + fs::path(host).filename().string();
}

void Unpack16_ours(benchmark::State& state) { unpack(state, windowsPath(files().compressed16), 16); }
void Unpack256_ours(benchmark::State& state) { unpack(state, windowsPath(files().compressed256), 256); }

void Unpack256_baseline(benchmark::State& state) {
    const std::string out = (files().dir / "xz-out").string();
    for (auto _ : state) {
        if (!run({"xz", "--format=lzma", "-dc", files().compressed256}, out)) state.SkipWithError("xz failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 256) << 20);
}

void Verify_ours(benchmark::State& state) {
    for (auto _ : state) {
        if (machine::verifyAuthenticode(files().signedImage) != machine::kTrustSuccess) {
            state.SkipWithError("not trusted");
        }
    }
}

void Verify_baseline(benchmark::State& state) {
    for (auto _ : state) {
        if (!run({"osslsigncode", "verify", "-in", files().signedImage, "-CAfile", files().roots}, "/dev/null")) {
            state.SkipWithError("osslsigncode failed");
        }
    }
}

}  // namespace

BENCHMARK(Unpack16_ours)->Name("Unpack16/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Unpack256_ours)->Name("Unpack/ours")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Unpack256_baseline)->Name("Unpack/baseline")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Verify_ours)->Name("Verify/ours")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Verify_baseline)->Name("Verify/baseline")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
