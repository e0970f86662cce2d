#pragma once
// Shared set-up of the network tests: the test machine trusts the vendor
// site's CA and maps the vendor host names to 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/logger.h"
#include "machine/machine.h"
#include "net/http_connection.h"
#include "net/resilient_transfer.h"
#include "vendor_site.h"

namespace nettest {

// Test programs run in parallel on one machine: files are replaced whole.
inline void replaceFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    const auto temp = path.string() + "." + std::to_string(::getpid()) + ".new";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(temp, path);
}

inline void prepareMachine() {
    auto& m = machine::Machine::current();
    std::ifstream ca(vendor::VendorSite::caCertFile(), std::ios::binary);
    replaceFile(m.trustStoreDir() / "vendor-test-ca.pem", std::string(std::istreambuf_iterator<char>(ca), {}));
    std::string hosts = "# test machine\r\n127.0.0.1 localhost\r\n";
    for (const auto& name : vendor::VendorSite::certifiedHostNames()) {
        if (name.find('*') == std::string::npos) hosts += "127.0.0.1 " + name + "\r\n";
    }
    // A name the server certificate does not cover.
    hosts += "127.0.0.1 elsewhere.example\r\n";
    replaceFile(m.hostPath("C:\\Windows\\System32\\drivers\\etc\\hosts"), hosts);
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        HttpConnection::globalInit();
        prepareMachine();
        // Passing failures are still retried, without making tests wait.
        net::setRetrySettings({3, 1, 4});
    }
};

// A TLS vendor site for one test.
class SiteTest : public ::testing::Test {
protected:
    void SetUp() override { site.start(); }
    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return site.baseUrl(host) + path;
    }
    static vendor::VendorSite::Options tlsOptions() {
        vendor::VendorSite::Options o;
        o.mode = vendor::VendorSite::Mode::Tls;
        return o;
    }
    vendor::VendorSite site{tlsOptions()};
};

// A file of the test machine, as a Windows path and its host path.
inline std::string machineFile(const std::string& name) { return "C:\\nettest\\" + name; }
inline std::filesystem::path hostFile(const std::string& name) {
    return machine::Machine::current().hostPath(machineFile(name));
}

// Sends the log to a file of its own while it lives; text() reads it.
class LogCapture {
public:
    explicit LogCapture(const std::string& name)
        : path_(std::filesystem::path(::testing::TempDir()) / name), saved_(Logger::instance().path()) {
        std::filesystem::remove(path_);
        Logger::instance().setPath(path_.string());
    }
    ~LogCapture() { Logger::instance().setPath(saved_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
    std::string saved_;
};

}  // namespace nettest
