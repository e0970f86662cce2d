#pragma once
// SHA-256 digests of data and files, rendered as 64 lower-case hexadecimal
// digits, and the check that a text is such a digest.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class HashSHA256 {
public:
    static constexpr std::size_t chunkSize = 1048576;

    HashSHA256();
    ~HashSHA256();
    HashSHA256(const HashSHA256&) = delete;
    HashSHA256& operator=(const HashSHA256&) = delete;

    // Throws SysError "CryptHashData() failed" once the value was taken.
    void appendData(const void* bytes, std::size_t length);
    void appendData(std::string_view bytes) { appendData(bytes.data(), bytes.size()); }

    // Adds a whole file (a Windows path of the machine, or a host path
    // starting with '/'). A file that cannot be read adds nothing, so its
    // digest matches no real file's expected digest.
    void appendFile(const std::string& path);

    // Finishes the hash on the first call; later calls give the same text.
    std::string getValue();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The digest-text rule as a constant expression, so that a table of
// expected digests built into the program can be checked when it is
// compiled: exactly 64 characters of "abcdef1234567890".
constexpr bool isDigestText(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

template <class Hash, class Text>
struct Checksum;

template <>
struct Checksum<HashSHA256, std::string> {
    // Returns `text` when it is 64 characters of "abcdef1234567890",
    // otherwise throws std::runtime_error.
    static const std::string& verify(const std::string& text);
};

// The host path a net component writes or reads for `path`: a Windows path
// is mapped into the machine; a path starting with '/' is taken as it is.
namespace net {
std::string hostFilePath(const std::string& path);
}
