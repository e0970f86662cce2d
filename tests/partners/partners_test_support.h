#pragma once
// Shared pieces of the partner-library tests: a log file per test, a
// runtime home with the stand-in deployment pair, and signing keys.

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "machine/machine.h"

namespace partnertest {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline fs::path host(const std::string& windowsPath) {
    return machine::Machine::current().hostPath(windowsPath);
}

// A self-signed certificate and its key as PEM files; made once per name.
inline void makeSigner(const fs::path& cert, const fs::path& key, const std::string& commonName) {
    if (fs::exists(cert) && fs::exists(key)) return;
    fs::create_directories(cert.parent_path());
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    ASSERT_NE(pkey, nullptr);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(commonName) & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
    FILE* c = fopen(cert.c_str(), "w");
    FILE* k = fopen(key.c_str(), "w");
    ASSERT_TRUE(c && k);
    PEM_write_X509(c, x);
    PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(c);
    fclose(k);
    X509_free(x);
    EVP_PKEY_free(pkey);
}

// Each test logs into a file of its own.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Logger::instance().path();
        log_ = ::testing::TempDir() + "partners-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + std::to_string(getpid()) +
               ".log";
        fs::remove(log_);
        Logger::instance().setPath(log_);
    }
    void TearDown() override {
        Logger::instance().setPath(saved_);
        if (HasFailure()) std::cerr << "---- log:\n" << log() << "----\n";
        fs::remove(log_);
    }
    std::string log() const { return readFile(log_); }
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    std::string saved_;
    std::string log_;
};

// Installs the stand-in deployment pair into `home`\bin (a Windows path).
inline void installDeployPair(const std::string& home, bool withMsvcr = true, bool withDeploy = true) {
    const fs::path bin = host(home + "\\bin");
    fs::remove_all(bin);
    fs::create_directories(bin);
    if (withMsvcr) fs::copy_file(KOVA_STANDIN_DIR "/msvcr100.dll", bin / "msvcr100.dll");
    if (withDeploy) fs::copy_file(KOVA_STANDIN_DIR "/deploy.dll", bin / "deploy.dll");
}

}  // namespace partnertest
