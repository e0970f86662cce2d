#pragma once
// The machine's data protection: what CryptProtectData and CryptUnprotectData
// do for one account or for the whole machine, and the Base64 text form of
// CryptBinaryToStringA/CryptStringToBinaryA. Data is sealed with AES-256-GCM
// under a random key of the account (or of the machine) that is made on
// first use and kept, readable by the owner only, under the machine root.
// A blob names its scope and, for an account's blob, the account; it opens
// only for that account, and a blob changed in any byte does not open at
// all. Keys and opened data never leave this layer except as results: no
// message of an Error carries them. Failures throw Error with the Win32 code
// a Windows call would have set.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace machine {

class Machine;

// Win32 codes of these calls.
namespace dperr {
inline constexpr unsigned long AccessDenied = 5;         // ERROR_ACCESS_DENIED
inline constexpr unsigned long InvalidData = 13;         // ERROR_INVALID_DATA
inline constexpr unsigned long InvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr unsigned long InsufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
inline constexpr unsigned long InternalError = 1359;     // ERROR_INTERNAL_ERROR
}  // namespace dperr

class DataProtection {
public:
    enum class Scope : std::uint8_t { User = 1, LocalMachine = 2 };

    // The largest piece of data sealed or opened: these are settings.
    static constexpr std::size_t kMaxDataSize = 64 * 1024;

    // Protection as the account `userSid` of machine `m` gets it. Throws
    // Error 87 for a text that is not a security identifier.
    DataProtection(const Machine& m, std::string userSid);
    // As the machine's own user.
    explicit DataProtection(const Machine& m);

    // Seals `data` for the account (User) or for every account of the
    // machine (LocalMachine). Throws Error: 87 for data over kMaxDataSize;
    // the file system's code when the key cannot be made or read; 13 when a
    // stored key is damaged.
    std::vector<std::uint8_t> protect(std::span<const std::uint8_t> data, Scope scope) const;

    // Opens a blob made by protect. Throws Error 87 for an empty or
    // oversized blob and 13 for a blob that is not one, was changed, or was
    // sealed for another account; a missing key is the same as a wrong one.
    std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) const;

    const std::string& userSid() const noexcept { return userSid_; }

    // The folder that holds the keys (<root>/protect): exposed for tests
    // and tools that must find or damage key files.
    static std::filesystem::path keyDir(const Machine& m);

private:
    std::filesystem::path keyFile(Scope scope, const std::string& sid) const;

    std::filesystem::path dir_;
    std::string userSid_;
};

// Base64 without line breaks, as CryptBinaryToStringA with
// CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF. With `out` null, sets *size to
// the characters needed including the terminating NUL; otherwise writes the
// text and its NUL into out[0..*size) and sets *size to the text's length.
// Returns 0 or a Win32 code: 87 for a null size or an input over
// DataProtection::kMaxDataSize, 122 when *size is too small (then *size says
// what is needed).
unsigned long binaryToBase64(const std::uint8_t* data, std::size_t length, char* out,
                             std::size_t* size) noexcept;

// Base64 text to bytes, as CryptStringToBinaryA with CRYPT_STRING_BASE64:
// blanks, tabs and line breaks are skipped; padding only at the end. With
// `out` null, sets *size to the bytes it decodes to; otherwise writes them
// and sets *size to their count. Returns 0 or a Win32 code: 13 for text
// that is not Base64, 87 for a null size or text longer than the Base64
// form of DataProtection::kMaxDataSize, 122 when *size is too small.
unsigned long base64ToBinary(const char* text, std::size_t length, std::uint8_t* out,
                             std::size_t* size) noexcept;

// The two calls above for whole values. Throw Error with their codes.
std::string base64Encode(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> base64Decode(std::string_view text);

}  // namespace machine
