#pragma once
// Authenticode verification of a file on the machine, the stand-in for
// WinVerifyTrust: `osslsigncode verify` checks the signature against the
// machine's trust store (and the system bundle unless the machine turns it
// off). The tool runs with an argument vector, never through a shell, and
// verification is never switched off.

#include <cstdint>
#include <filesystem>
#include <string>

namespace machine {

// WinVerifyTrust results.
inline constexpr std::int32_t kTrustSuccess = 0;
inline constexpr std::int32_t kTrustSubjectNotTrusted = static_cast<std::int32_t>(0x800B0004);
inline constexpr std::int32_t kTrustNoSignature = static_cast<std::int32_t>(0x800B0100);
inline constexpr std::int32_t kTrustBadDigest = static_cast<std::int32_t>(0x80096010);
inline constexpr std::int32_t kTrustSystemError = static_cast<std::int32_t>(0x80096001);

// Verifies the file at `hostFile`: 0 when its signature is intact and
// chains to a trusted root; kTrustNoSignature for an unsigned file;
// kTrustSubjectNotTrusted for a signature that chains to no trusted root;
// kTrustBadDigest for a file changed after signing; kTrustSystemError for
// anything else (the tool missing, the file unreadable). `detail` gets the
// tool's last words, for the log.
std::int32_t verifyAuthenticode(const std::filesystem::path& hostFile, std::string* detail = nullptr);

}  // namespace machine
