#pragma once
// The installer's state outside itself: registry values it shares with the
// installed product, the update scheduler and the product's own package
// (country, install method, ping address, status strings, package error
// codes, install counters), the silent-install marker and the scheduler's
// Run entry. Every function reports failures by result and log record and
// none throws, as they wrap single registry calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace machine {
struct RegKey;
}

namespace installer_state {
// Key paths, below HKEY_LOCAL_MACHINE unless said otherwise.
inline constexpr const char* kPolicyKey = "SOFTWARE\\KovaSoft\\Kova Update\\Policy";
inline constexpr const char* kKovaSoftKey = "SOFTWARE\\KovaSoft";
inline constexpr const char* kSilentInstallKey = "SOFTWARE\\KovaSoft\\SilentInstall";
inline constexpr const char* kMetricsKey = "Software\\KrtMetrics";
inline constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "HelioKovaUpdateSched";
// "SOFTWARE\KovaSoft\Kova Runtime Environment\<version>\MSI" of this release.
std::string releaseMsiKey();
}  // namespace installer_state

// Reads the REG_SZ `name` of the Policy key (or of `key` when given), at most
// `maxBytes` bytes of it, into `value`.
bool readPolicyValue(std::uint32_t maxBytes, std::string* value, std::string_view name,
                     const machine::RegKey* key = nullptr);
// Writes `text` into the Policy key, creating it; no text deletes the value.
bool writePolicyValue(std::optional<std::string_view> text, std::string_view name);

// A value under SOFTWARE\KovaSoft: a non-empty text is written, an empty one
// deletes the value. Never throws.
void SetKovaSoftKey(std::string_view text, std::string_view name);
// True only when the value exists and is not empty. Never throws.
bool readKovaSoftValue(std::string_view name, std::string* out);

// Appends an event text to "InstallStatus" (a value of 128 characters or more
// is replaced instead); an empty text clears it.
void appendInstallStatus(std::string_view text);

// Deletes "MSIStatusError" and "MSIStatusExtendedError"; 0 or a Win32 code.
int ClearMSIStatus();
int GetMSIStatus(std::uint32_t* error, std::uint32_t* extendedError);
// "FROMVERSIONFULL" of this release's MSI key, at most `maxBytes` bytes.
bool QueryCurMSIValue(std::uint32_t maxBytes, std::string* value);

// Raw bytes of a value of Software\KrtMetrics (or of `key`); `*size` is the
// buffer size in and the value's size out. Returns a Win32 code.
long GetKrtMetrics(const machine::RegKey* key, std::string_view name, void* buffer,
                   std::uint32_t* size);
// Updates the install counters after an attempt (`installResult` 0 is a
// success) and gives the ping's three texts. Returns a Win32 code.
long GetUpdatedKrtMetrics(int installResult, std::string_view version, std::string* machineCounted,
                          std::string* updateCount, std::string* installAttempts);

// The machine's anonymous visitor id, made on first need.
void ensureVisitorId();
// "OfferedSPCnt", deleted as it is read: its value, -1 when absent, -2 on
// another error, 0 when the key cannot be opened.
int takeOfferedSponsorCount();
// Reads "OfferedSPCnt" without deleting it (for a ping not yet sent).
int peekOfferedSponsorCount();

void clearUpdateCheckState();
void createSilentMarker();
void removeSilentMarker();
void ensureSchedulerRunEntry();
// "<ProgramFilesDir>\Kova\krt<version>".
std::string defaultInstallDir();
