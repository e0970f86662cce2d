// vendor-site: the vendor's web site on loopback for demos and manual tests.
//   vendor-site --ca                      prints the path of the test CA certificate
//   vendor-site --root DIR --port N [--http-port N] [--proxy-port N] [--seconds S]
// Serves DIR over TLS on 127.0.0.1:N until interrupted (or for S seconds),
// optionally plain http and a proxy answering 407, and logs each request.
// DIR/.headers adds headers to some of DIR's files (see vendor_site.h).

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "vendor_site.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

int usage() {
    std::cerr << "usage: vendor-site --ca\n"
                 "       vendor-site --root DIR --port N [--http-port N] [--proxy-port N] [--seconds S]\n";
    return 2;
}

bool parsePort(const char* text, int& port) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    int port = -1, httpPort = -1, proxyPort = -1;
    long seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--ca") {
            std::cout << vendor::VendorSite::caCertFile().string() << "\n";
            return 0;
        } else if (arg == "--root" && hasValue) {
            root = argv[++i];
        } else if (arg == "--port" && hasValue) {
            if (!parsePort(argv[++i], port)) return usage();
        } else if (arg == "--http-port" && hasValue) {
            if (!parsePort(argv[++i], httpPort)) return usage();
        } else if (arg == "--proxy-port" && hasValue) {
            if (!parsePort(argv[++i], proxyPort)) return usage();
        } else if (arg == "--seconds" && hasValue) {
            seconds = std::strtol(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }
    if (root.empty() || port < 0) return usage();

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::unique_ptr<vendor::VendorSite>> sites;
    auto add = [&](int p, vendor::VendorSite::Mode mode) {
        vendor::VendorSite::Options options;
        options.root = root;
        options.port = p;
        options.mode = mode;
        sites.push_back(std::make_unique<vendor::VendorSite>(options));
        sites.back()->start();
        std::cout << "listening on " << sites.back()->baseUrl("127.0.0.1")
                  << (mode == vendor::VendorSite::Mode::Proxy407 ? " (proxy answering 407)" : "") << std::endl;
    };
    try {
        add(port, vendor::VendorSite::Mode::Tls);
        if (httpPort >= 0) add(httpPort, vendor::VendorSite::Mode::Plain);
        if (proxyPort >= 0) add(proxyPort, vendor::VendorSite::Mode::Proxy407);
    } catch (const std::exception& e) {
        std::cerr << "vendor-site: " << e.what() << "\n";
        return 1;
    }
    std::cout << "CA certificate: " << vendor::VendorSite::caCertFile().string() << std::endl;

    std::size_t shown = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto requests = sites.front()->requests();
        for (; shown < requests.size(); ++shown) {
            std::cout << requests[shown].method << " " << requests[shown].target << " ("
                      << requests[shown].body.size() << " body bytes)" << std::endl;
        }
        if (seconds > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) break;
    }
    for (auto& site : sites) site->stop();
    return 0;
}
