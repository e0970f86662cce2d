// net-fetch-rss SIZE_MB: serves a file of SIZE_MB MiB from an in-process
// vendor site and prints the peak memory of downloading it, first with
// saveToFile in a child process, then with `curl -o` in another:
//   ours <KB> curl <KB>
// Each download runs in its own child so that neither sees the other's peak.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "bench_support.h"
#include "net/http_connection.h"

extern char** environ;

namespace {

long childPeakKb(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: net-fetch-rss SIZE_MB\n";
        return 2;
    }
    const std::size_t megabytes = std::strtoul(argv[1], nullptr, 10);
    if (megabytes == 0 || megabytes > 4096) return 2;
    const auto root = netbench::prepareMachine(argv);
    netbench::makeFile(root / "site" / "file.bin", megabytes);
    vendor::VendorSite::Options options;
    options.root = root / "site";
    vendor::VendorSite site(options);
    site.start();
    const std::string url = site.baseUrl() + "/file.bin";

    const pid_t ours = fork();
    if (ours == 0) {
        try {
            HttpConnection::globalInit();
            HttpConnection::Request request;
            request.url = url;
            HttpConnection::connect(request, true).saveToFile("C:\\bench\\ours.bin");
            _exit(0);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(1);
        }
    }
    const long oursKb = childPeakKb(ours);

    std::string ca = vendor::VendorSite::caCertFile().string();
    std::string out = (root / "curl.bin").string();
    std::vector<std::string> args = {"curl", "-sS", "--http1.1", "--cacert", ca, "-o", out, url};
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    pid_t curl = 0;
    long curlKb = -1;
    if (posix_spawnp(&curl, "curl", nullptr, nullptr, argv2.data(), environ) == 0) curlKb = childPeakKb(curl);

    site.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::cout << "ours " << oursKb << " curl " << curlKb << "\n";
    return oursKb > 0 && curlKb > 0 ? 0 : 1;
}
