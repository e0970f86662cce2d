#include "sign_library.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "partners/library_signature.h"

namespace standin {
namespace {
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CmsFree { void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); } };
}  // namespace

bool signLibrary(const std::string& in, const std::string& certPem, const std::string& keyPem,
                 const std::string& out, std::string* error) {
    auto fail = [&](const std::string& what) {
        char text[256] = {};
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        if (error) *error = what + ": " + text;
        return false;
    };
    std::ifstream src(in, std::ios::binary);
    if (!src) return fail("cannot read " + in);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    std::unique_ptr<BIO, BioFree> cb(BIO_new_file(certPem.c_str(), "r"));
    std::unique_ptr<X509, X509Free> cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    std::unique_ptr<BIO, BioFree> kb(BIO_new_file(keyPem.c_str(), "r"));
    std::unique_ptr<EVP_PKEY, KeyFree> key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert || !key) return fail("cannot read the certificate or key");
    std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        CMS_sign(cert.get(), key.get(), nullptr, data.get(), CMS_BINARY | CMS_DETACHED));
    if (!cms) return fail("CMS_sign");
    std::unique_ptr<BIO, BioFree> der(BIO_new(BIO_s_mem()));
    if (!der || i2d_CMS_bio(der.get(), cms.get()) != 1) return fail("i2d_CMS_bio");
    char* derData = nullptr;
    const long derLen = BIO_get_mem_data(der.get(), &derData);
    std::ofstream dst(out, std::ios::binary | std::ios::trunc);
    dst.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    dst.write(derData, derLen);
    dst.write(partners::kSignatureMagic.data(), static_cast<std::streamsize>(partners::kSignatureMagic.size()));
    unsigned long long len = static_cast<unsigned long long>(derLen);
    for (int i = 0; i < 8; ++i) dst.put(static_cast<char>((len >> (8 * i)) & 0xff));
    if (!dst.flush()) return fail("cannot write " + out);
    return true;
}

}  // namespace standin
