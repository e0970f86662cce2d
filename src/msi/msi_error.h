#pragma once
// Failures of Windows Installer calls, the status check every install and
// removal goes through, and the message text built for a code. A message
// names the call, its arguments and, when the machine has its installer
// message table, the installer's own text for the code.

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/source_location.h"

namespace msi {

// Windows Installer return codes met by the callers.
namespace code {
inline constexpr unsigned Success = 0;
inline constexpr unsigned MoreData = 234;
inline constexpr unsigned NoMoreItems = 259;
inline constexpr unsigned InstallFailure = 1603;
inline constexpr unsigned UnknownProduct = 1605;
inline constexpr unsigned RebootInitiated = 1641;
inline constexpr unsigned RebootRequired = 3010;
}  // namespace code

// A failed Windows Installer call; code 0 when the failure has none.
class Error : public std::runtime_error {
public:
    Error(unsigned code, const std::string& message) : std::runtime_error(message), code_(code) {}
    unsigned code() const noexcept { return code_; }

private:
    unsigned code_;
};

// "<context> MSI error [<code>](<installer text>)" by the joining rule of
// error messages: the trimmed context, ". " unless it ends in one of
// ";.,:!?" (then " "), and the detail. Without the message table the
// detail has no text part and the failure to load it is logged.
std::string makeMessage(unsigned code, std::string_view context);

// Logs "<context>succeeded" (with " [<status>]" for the two restart codes)
// at INFO for 0, 1641 and 3010; throws msi::Error "<context>failed" with the
// status for every other one.
void handleMsiStatus(const std::string& context, unsigned status);

// Throws KdsError<msi::Error> with `code` and makeMessage(code, context).
[[noreturn]] void throwError(unsigned code, std::string_view context, const SourceLocation& where);

}  // namespace msi

#define KDS_THROW_MSI(code, context) ::msi::throwError((code), (context), KDS_HERE)
