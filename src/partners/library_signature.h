#pragma once
// The signature of an outside library the installer runs: a detached CMS
// (PKCS#7) signature over the library's bytes, appended after them with a
// short trailer, checked with OpenSSL against the machine's trust store
// (every *.pem of it, and the system bundle unless the machine turns that
// off). A library without a signature is not trusted; nothing switches the
// check off.
//
// Layout: library bytes | DER signature | "KOVASIG1" | DER length (8 bytes,
// little-endian).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace partners {

inline constexpr std::string_view kSignatureMagic = "KOVASIG1";
inline constexpr std::size_t kSignatureTrailerSize = 16;

// WinVerifyTrust-style results.
inline constexpr std::int32_t kSignatureValid = 0;
inline constexpr std::int32_t kSignatureNotTrusted = static_cast<std::int32_t>(0x800B0004);
inline constexpr std::int32_t kSignatureMissing = static_cast<std::int32_t>(0x800B0100);
inline constexpr std::int32_t kSignatureBadDigest = static_cast<std::int32_t>(0x80096010);
inline constexpr std::int32_t kSignatureSystemError = static_cast<std::int32_t>(0x80096001);

// Checks `file` (the whole signed file); `detail` gets OpenSSL's reason.
std::int32_t verifyAppendedSignature(std::span<const std::uint8_t> file, std::string* detail = nullptr);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace partners
