#include "partners/library_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>

#include "machine/machine.h"

namespace partners {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct CmsFree { void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };

std::string lastOpenSslError() {
    const unsigned long e = ERR_peek_last_error();
    char text[256] = {};
    if (e != 0) ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

std::unique_ptr<X509_STORE, StoreFree> machineTrustStore() {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) return store;
    const machine::Machine& m = machine::Machine::current();
    std::error_code ec;
    for (fs::directory_iterator it(m.trustStoreDir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".pem" && it->is_regular_file(ec)) {
            X509_STORE_load_file(store.get(), it->path().c_str());
        }
    }
    if (m.useSystemTrustBundle() && fs::exists(kSystemBundle, ec)) {
        X509_STORE_load_file(store.get(), kSystemBundle);
    }
    ERR_clear_error();
    return store;
}

std::uint64_t readLength(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::int32_t verifyAppendedSignature(std::span<const std::uint8_t> file, std::string* detail) {
    auto say = [&](const std::string& text) {
        if (detail) *detail = text;
    };
    if (file.size() < kSignatureTrailerSize) {
        say("no signature");
        return kSignatureMissing;
    }
    const std::uint8_t* trailer = file.data() + file.size() - kSignatureTrailerSize;
    if (std::string_view(reinterpret_cast<const char*>(trailer), kSignatureMagic.size()) != kSignatureMagic) {
        say("no signature");
        return kSignatureMissing;
    }
    const std::uint64_t sigLen = readLength(trailer + kSignatureMagic.size());
    const std::size_t room = file.size() - kSignatureTrailerSize;
    if (sigLen == 0 || sigLen >= room || sigLen > (1u << 20)) {
        say("malformed signature trailer");
        return kSignatureBadDigest;
    }
    const std::size_t contentLen = room - static_cast<std::size_t>(sigLen);
    const std::uint8_t* der = file.data() + contentLen;

    std::unique_ptr<BIO, BioFree> sigBio(BIO_new_mem_buf(der, static_cast<int>(sigLen)));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(sigBio ? d2i_CMS_bio(sigBio.get(), nullptr) : nullptr);
    if (!cms) {
        say("unreadable signature: " + lastOpenSslError());
        return kSignatureBadDigest;
    }
    auto content = [&] {
        return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(file.data(), static_cast<int>(contentLen)));
    };
    // First the bytes against the signature alone, so a changed library
    // and an untrusted signer are told apart.
    {
        auto data = content();
        if (!data || CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                                CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
            say("content does not match its signature: " + lastOpenSslError());
            return kSignatureBadDigest;
        }
    }
    auto store = machineTrustStore();
    auto data = content();
    if (!store || !data) {
        say("out of memory");
        return kSignatureSystemError;
    }
    if (CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1) {
        say("signer not trusted: " + lastOpenSslError());
        return kSignatureNotTrusted;
    }
    say("signature valid");
    return kSignatureValid;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        return {};
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace partners
