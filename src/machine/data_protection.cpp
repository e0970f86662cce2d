#include "machine/data_protection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "machine/machine.h"

namespace machine {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kMagic[4] = {'K', 'D', 'P', '1'};
constexpr std::size_t kMaxSidLength = 184;
// magic, scope, SID length, SID, nonce, tag
constexpr std::size_t kMaxOverhead = 4 + 1 + 1 + kMaxSidLength + kNonceSize + kTagSize;
constexpr std::size_t kMaxBase64Length = (DataProtection::kMaxDataSize + kMaxOverhead + 2) / 3 * 4;

unsigned long codeFromErrno(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
        case ELOOP: return dperr::AccessDenied;
        case ENOENT: return 3;     // ERROR_PATH_NOT_FOUND
        case ENOSPC: return 112;   // ERROR_DISK_FULL
        case ENOMEM: return 8;     // ERROR_NOT_ENOUGH_MEMORY
        default: return dperr::InternalError;
    }
}

[[noreturn]] void fail(const std::string& what, unsigned long code) {
    throw Error("data protection: " + what, code);
}

[[noreturn]] void failErrno(const std::string& what, int err) {
    fail(what + ": " + std::strerror(err), codeFromErrno(err));
}

bool validSid(std::string_view sid) {
    if (sid.size() < 3 || sid.size() > kMaxSidLength || sid.substr(0, 2) != "S-") return false;
    for (char c : sid.substr(2)) {
        if ((c < '0' || c > '9') && c != '-') return false;
    }
    return true;
}

// A key in memory, wiped when it goes.
struct Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a stored key; nothing when there is none. A key file that is not a
// plain file of the key's size is damaged: it is never replaced, since data
// sealed under it would be lost.
std::optional<Key> readKey(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        failErrno("cannot read key " + file.filename().string(), errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) failErrno("cannot read key", errno);
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
        fail("damaged key " + file.filename().string(), dperr::InvalidData);
    }
    Key key;
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("damaged key " + file.filename().string(), dperr::InvalidData);
        got += static_cast<std::size_t>(n);
    }
    return key;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno("cannot write key", errno);
        done += static_cast<std::size_t>(n);
    }
}

void ensureKeyDir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        failErrno("cannot create key folder", errno);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) failErrno("cannot create key folder", errno);
    if (!S_ISDIR(st.st_mode)) fail("key folder is not a folder", dperr::AccessDenied);
    // umask may have narrowed it; nobody but the owner may look in.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        failErrno("cannot restrict key folder", errno);
    }
}

// The stored key, made when there is none yet. Two processes that both
// find none agree on one key: the second waits for the lock and then reads
// what the first wrote, and a key appears only whole, by rename.
Key loadOrCreateKey(const fs::path& dir, const fs::path& file) {
    if (std::optional<Key> key = readKey(file)) return std::move(*key);
    ensureKeyDir(dir);
    Fd lock(::open((dir / ".keys.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) failErrno("cannot lock keys", errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) failErrno("cannot lock keys", errno);
    }
    if (std::optional<Key> key = readKey(file)) return std::move(*key);
    Key key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
        fail("no random key", dperr::InternalError);
    }
    const fs::path temp = fs::path(file).concat(".new");
    ::unlink(temp.c_str());
    {
        Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.get() < 0) failErrno("cannot write key", errno);
        if (::fchmod(out.get(), 0600) != 0) failErrno("cannot write key", errno);
        writeAll(out.get(), key.bytes.data(), key.bytes.size());
        if (::fsync(out.get()) != 0) failErrno("cannot write key", errno);
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        failErrno("cannot write key", err);
    }
    return key;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx newCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("no cipher context", 8);
    return ctx;
}

// The part of a blob before the nonce, which the tag covers too.
std::vector<std::uint8_t> header(DataProtection::Scope scope, const std::string& sid) {
    std::vector<std::uint8_t> h(kMagic, kMagic + sizeof kMagic);
    h.push_back(static_cast<std::uint8_t>(scope));
    h.push_back(static_cast<std::uint8_t>(sid.size()));
    h.insert(h.end(), sid.begin(), sid.end());
    return h;
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

}  // namespace

DataProtection::DataProtection(const Machine& m, std::string userSid)
    : dir_(keyDir(m)), userSid_(std::move(userSid)) {
    if (!validSid(userSid_)) fail("not a security identifier", dperr::InvalidParameter);
}

DataProtection::DataProtection(const Machine& m) : DataProtection(m, m.userSid()) {}

std::filesystem::path DataProtection::keyDir(const Machine& m) { return m.root() / "protect"; }

std::filesystem::path DataProtection::keyFile(Scope scope, const std::string& sid) const {
    return scope == Scope::LocalMachine ? dir_ / "machine.key" : dir_ / ("user-" + sid + ".key");
}

std::vector<std::uint8_t> DataProtection::protect(std::span<const std::uint8_t> data,
                                                  Scope scope) const {
    if (data.size() > kMaxDataSize) fail("data too large", dperr::InvalidParameter);
    if (scope != Scope::User && scope != Scope::LocalMachine) {
        fail("unknown scope", dperr::InvalidParameter);
    }
    const std::string sid = scope == Scope::User ? userSid_ : std::string();
    const Key key = loadOrCreateKey(dir_, keyFile(scope, sid));

    std::vector<std::uint8_t> blob = header(scope, sid);
    const std::size_t aadSize = blob.size();
    blob.resize(aadSize + kNonceSize + data.size() + kTagSize);
    std::uint8_t* nonce = blob.data() + aadSize;
    std::uint8_t* cipher = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        fail("no nonce", dperr::InternalError);
    }

    CipherCtx ctx = newCtx();
    int len = 0;
    // An empty input still needs a valid pointer.
    const std::uint8_t none = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(aadSize)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &len, data.empty() ? &none : data.data(),
                          static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            cipher + data.size()) != 1) {
        fail("encryption failed", dperr::InternalError);
    }
    return blob;
}

std::vector<std::uint8_t> DataProtection::unprotect(std::span<const std::uint8_t> blob) const {
    if (blob.empty() || blob.size() > kMaxDataSize + kMaxOverhead) {
        fail("no blob or blob too large", dperr::InvalidParameter);
    }
    if (blob.size() < sizeof kMagic + 2 + kNonceSize + kTagSize ||
        std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
        fail("not a protected blob", dperr::InvalidData);
    }
    const auto scope = static_cast<Scope>(blob[4]);
    const std::size_t sidLength = blob[5];
    const std::size_t aadSize = sizeof kMagic + 2 + sidLength;
    if ((scope != Scope::User && scope != Scope::LocalMachine) ||
        (scope == Scope::LocalMachine) != (sidLength == 0) ||
        blob.size() < aadSize + kNonceSize + kTagSize) {
        fail("not a protected blob", dperr::InvalidData);
    }
    const std::string sid(reinterpret_cast<const char*>(blob.data()) + 6, sidLength);
    if (scope == Scope::User && sid != userSid_) {
        fail("blob belongs to another account", dperr::InvalidData);
    }
    std::optional<Key> key = readKey(keyFile(scope, sid));
    if (!key) fail("no key for this blob", dperr::InvalidData);

    const std::uint8_t* nonce = blob.data() + aadSize;
    const std::uint8_t* cipher = nonce + kNonceSize;
    const std::size_t cipherSize = blob.size() - aadSize - kNonceSize - kTagSize;
    std::vector<std::uint8_t> plain(cipherSize);
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, cipher + cipherSize, kTagSize);
    CipherCtx ctx = newCtx();
    int len = 0;
    std::uint8_t none = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(aadSize)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain.empty() ? &none : plain.data(), &len,
                          cipherSize == 0 ? &none : cipher, static_cast<int>(cipherSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) ==
            1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        fail("blob does not open", dperr::InvalidData);
    }
    return plain;
}

unsigned long binaryToBase64(const std::uint8_t* data, std::size_t length, char* out,
                             std::size_t* size) noexcept {
    if (size == nullptr || (data == nullptr && length != 0) ||
        length > DataProtection::kMaxDataSize + kMaxOverhead) {
        return dperr::InvalidParameter;
    }
    const std::size_t needed = (length + 2) / 3 * 4 + 1;
    if (out == nullptr) {
        *size = needed;
        return 0;
    }
    if (*size < needed) {
        *size = needed;
        return dperr::InsufficientBuffer;
    }
    if (length == 0) {
        out[0] = '\0';
        *size = 0;
        return 0;
    }
    // Writes the text and its NUL, no line breaks.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data,
                                  static_cast<int>(length));
    *size = static_cast<std::size_t>(n);
    return 0;
}

unsigned long base64ToBinary(const char* text, std::size_t length, std::uint8_t* out,
                             std::size_t* size) noexcept {
    if (size == nullptr || (text == nullptr && length != 0) || length > 2 * kMaxBase64Length) {
        return dperr::InvalidParameter;
    }
    try {
        std::string clean;
        clean.reserve(length);
        for (std::size_t i = 0; i < length; ++i) {
            const char c = text[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (!isBase64Char(c) && c != '=') return dperr::InvalidData;
            clean += c;
        }
        if (clean.size() > kMaxBase64Length) return dperr::InvalidParameter;
        if (clean.size() % 4 != 0) return dperr::InvalidData;
        std::size_t padding = 0;
        while (padding < clean.size() && clean[clean.size() - 1 - padding] == '=') ++padding;
        if (padding > 2 || clean.find('=') < clean.size() - padding) return dperr::InvalidData;
        // The decoder counts padding as zero bytes; they are not data.
        const std::size_t decoded = clean.size() / 4 * 3 - padding;
        if (out == nullptr) {
            *size = decoded;
            return 0;
        }
        if (*size < decoded) {
            *size = decoded;
            return dperr::InsufficientBuffer;
        }
        if (!clean.empty()) {
            std::vector<std::uint8_t> block(clean.size() / 4 * 3);
            const int n = EVP_DecodeBlock(block.data(),
                                          reinterpret_cast<const unsigned char*>(clean.data()),
                                          static_cast<int>(clean.size()));
            if (n < 0 || static_cast<std::size_t>(n) != block.size()) return dperr::InvalidData;
            std::memcpy(out, block.data(), decoded);
        }
        *size = decoded;
        return 0;
    } catch (const std::bad_alloc&) {
        return 8;  // ERROR_NOT_ENOUGH_MEMORY
    }
}

std::string base64Encode(std::span<const std::uint8_t> data) {
    std::size_t size = 0;
    if (const unsigned long rc = binaryToBase64(data.data(), data.size(), nullptr, &size)) {
        fail("cannot encode", rc);
    }
    std::string text(size, '\0');
    if (const unsigned long rc = binaryToBase64(data.data(), data.size(), text.data(), &size)) {
        fail("cannot encode", rc);
    }
    text.resize(size);
    return text;
}

std::vector<std::uint8_t> base64Decode(std::string_view text) {
    std::size_t size = 0;
    if (const unsigned long rc = base64ToBinary(text.data(), text.size(), nullptr, &size)) {
        fail("not Base64 text", rc);
    }
    std::vector<std::uint8_t> bytes(size);
    if (const unsigned long rc = base64ToBinary(text.data(), text.size(), bytes.data(), &size)) {
        fail("not Base64 text", rc);
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace machine
