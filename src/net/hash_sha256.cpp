#include "net/hash_sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "machine/machine.h"

namespace {

// NTE_BAD_HASH_STATE / NTE_FAIL: what CryptoAPI leaves for a finished or
// broken hash.
constexpr unsigned long kBadHashState = 0x8009000BUL;
constexpr unsigned long kCryptFail = 0x80090020UL;

}  // namespace

namespace net {
std::string hostFilePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return machine::Machine::current().hostPath(path).string();
}
}  // namespace net

struct HashSHA256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    std::string value;
};

HashSHA256::HashSHA256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (impl_->ctx == nullptr) {
        KDS_THROW(SysError, SysError("CryptAcquireContext() failed", kCryptFail, "System error",
                                     reinterpret_cast<const void*>(&EVP_MD_CTX_new)));
    }
    if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(impl_->ctx);
        impl_->ctx = nullptr;
        KDS_THROW(SysError, SysError("CryptCreateHash() failed", kCryptFail, "System error",
                                     reinterpret_cast<const void*>(&EVP_DigestInit_ex)));
    }
}

HashSHA256::~HashSHA256() {
    if (impl_ && impl_->ctx != nullptr) EVP_MD_CTX_free(impl_->ctx);
}

void HashSHA256::appendData(const void* bytes, std::size_t length) {
    if (impl_->finished) {
        KDS_THROW(SysError, SysError("CryptHashData() failed", kBadHashState, "System error",
                                     reinterpret_cast<const void*>(&EVP_DigestUpdate)));
    }
    if (length != 0 && EVP_DigestUpdate(impl_->ctx, bytes, length) != 1) {
        KDS_THROW(SysError, SysError("CryptHashData() failed", kCryptFail, "System error",
                                     reinterpret_cast<const void*>(&EVP_DigestUpdate)));
    }
}

void HashSHA256::appendFile(const std::string& path) {
    std::string host;
    try {
        host = net::hostFilePath(path);
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return;
    }
    // Anything but a regular file (a FIFO would block the read forever) is
    // refused like a file that cannot be opened.
    const FileUtils::FilePtr file = FileUtils::openRegularHostFile(host);
    if (!file) return;
    std::vector<unsigned char> chunk(chunkSize);
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (got > 0) appendData(chunk.data(), got);
        if (got < chunk.size()) break;
    }
}

std::string HashSHA256::getValue() {
    if (!impl_->finished) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(impl_->ctx, digest, &size) != 1) {
            KDS_THROW(SysError,
                      SysError("CryptGetHashParam(HP_HASHVAL) failed", kCryptFail, "System error",
                               reinterpret_cast<const void*>(&EVP_DigestFinal_ex)));
        }
        if (size != 32) {
            KDS_THROW(std::runtime_error,
                      "Unexpected reply from CryptGetHashParam(HP_HASHSIZE). Expected: 4; Actual: " +
                          std::to_string(size));
        }
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        text.reserve(size * 2);
        for (unsigned i = 0; i < size; ++i) {
            text += kHex[digest[i] >> 4];
            text += kHex[digest[i] & 0x0f];
        }
        impl_->value = Checksum<HashSHA256, std::string>::verify(text);
        impl_->finished = true;
    }
    return impl_->value;
}

const std::string& Checksum<HashSHA256, std::string>::verify(const std::string& text) {
    if (text.size() != 64) {
        KDS_THROW(std::runtime_error, "Unexpected length of " + text + "sha256 hash string.");
    }
    for (char c : text) {
        if (std::string_view("abcdef1234567890").find(c) == std::string_view::npos) {
            KDS_THROW(std::runtime_error, "Illegal character in " + text + "sha256 hash string.");
        }
    }
    return text;
}
