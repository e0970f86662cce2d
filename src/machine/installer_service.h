#pragma once
// The machine's Windows Installer service, as msi.dll offers it to a program:
// opening packages read-only, the products the machine knows, installing and
// removing packages, and the process-wide UI state (internal UI level, log
// file, external message handler). Windows paths are UTF-8 "C:\..." strings
// mapped through the machine; codes are Win32 / Windows Installer codes.
//
// It refuses: SQL text built from outside input (queries bind '?' markers),
// file names in a package that would leave their folder ("..", absolute,
// drive-letter names), property values that would add another property, and
// a second install while one runs on the machine (1618).

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace machine::msi {

using UINT = unsigned;
inline constexpr UINT kSuccess = 0, kMoreData = 234, kNoMoreItems = 259, kUserExit = 1602,
                      kInstallFailure = 1603, kUnknownProduct = 1605, kUnknownProperty = 1608,
                      kAlreadyRunning = 1618, kPackageOpenFailed = 1619, kPackageInvalid = 1620,
                      kProductVersion = 1638, kRebootInitiated = 1641, kRebootRequired = 3010;

// INSTALLMESSAGE_* message types (the high byte of a message's type).
inline constexpr unsigned kInstallMessageFatalExit = 0x00000000;
inline constexpr unsigned kInstallMessageError = 0x01000000;
inline constexpr unsigned kInstallMessageWarning = 0x02000000;
inline constexpr unsigned kInstallMessageUser = 0x03000000;
inline constexpr unsigned kInstallMessageInfo = 0x04000000;
inline constexpr unsigned kInstallMessageFilesInUse = 0x05000000;
inline constexpr unsigned kInstallMessageResolveSource = 0x06000000;
inline constexpr unsigned kInstallMessageOutOfDiskSpace = 0x07000000;
inline constexpr unsigned kInstallMessageActionStart = 0x08000000;
inline constexpr unsigned kInstallMessageActionData = 0x09000000;
inline constexpr unsigned kInstallMessageProgress = 0x0A000000;
inline constexpr unsigned kInstallMessageCommonData = 0x0B000000;
inline constexpr unsigned kInstallMessageInitialize = 0x0C000000;
inline constexpr unsigned kInstallMessageTerminate = 0x0D000000;
inline constexpr unsigned kInstallMessageShowDialog = 0x0E000000;

// INSTALLLOGMODE_* bits: the filter of setExternalUI is made of
// (1 << (type >> 24)) for each wanted type.
inline constexpr unsigned kLogModeFatalExit = 1u << 0, kLogModeError = 1u << 1,
                          kLogModeWarning = 1u << 2, kLogModeUser = 1u << 3,
                          kLogModeInfo = 1u << 4, kLogModeFilesInUse = 1u << 5,
                          kLogModeResolveSource = 1u << 6, kLogModeOutOfDiskSpace = 1u << 7,
                          kLogModeActionStart = 1u << 8, kLogModeActionData = 1u << 9,
                          kLogModeProgress = 1u << 10, kLogModeCommonData = 1u << 11,
                          kLogModeInitialize = 1u << 12, kLogModeTerminate = 1u << 13,
                          kLogModeShowDialog = 1u << 14, kLogModeVerbose = 1u << 12;
// INSTALLLOGATTRIBUTES_*.
inline constexpr unsigned kLogAttributesAppend = 1, kLogAttributesFlushEachLine = 2;

// INSTALLUILEVEL_*.
inline constexpr int kUiLevelNoChange = 0, kUiLevelDefault = 1, kUiLevelNone = 2,
                     kUiLevelBasic = 3, kUiLevelReduced = 4, kUiLevelFull = 5;

// INSTALLSTATE_* for configureProductEx, and INSTALLLEVEL_DEFAULT.
inline constexpr int kInstallStateAbsent = 2, kInstallStateLocal = 3, kInstallStateDefault = 5;
inline constexpr int kInstallLevelDefault = 0;

using Field = std::optional<std::string>;  // NULL field = nullopt
using Row = std::vector<Field>;

// A package opened read-only (libmsi underneath).
class Package {
public:
    virtual ~Package() = default;
    virtual const std::string& path() const = 0;
    // SELECT with '?' placeholders bound from params, never spliced into the text.
    virtual UINT query(const std::string& sql, const std::vector<std::string>& params,
                       std::vector<Row>& rows) = 0;
};
UINT openPackage(const std::string& windowsPath, std::unique_ptr<Package>& out);  // 0, 1619, 1620

UINT getProductInfo(const std::string& productCode, const std::string& property,
                    std::string& value);                                          // 0/1605/1608
UINT enumProducts(unsigned index, std::string& productCode);                      // 0 / 259
UINT enumRelatedProducts(const std::string& upgradeCode, unsigned index,
                         std::string& productCode);                               // 0 / 259

// Process-wide UI state, as msi.dll keeps it.
int setInternalUI(int level);  // returns previous level
UINT enableLog(unsigned logMode, const std::string& windowsLogPath,
               unsigned attributes);  // mode 0 = off
using ExternalUIHandler = int (*)(void* context, unsigned messageType,
                                  const std::u16string* message);
ExternalUIHandler setExternalUI(ExternalUIHandler handler, unsigned messageFilter,
                                void* context);  // returns previous

UINT installProduct(const std::string& packagePath, const std::string& commandLine);
UINT configureProductEx(const std::string& productCode, int installLevel, int installState,
                        const std::string& commandLine);

// The message table Windows keeps in msimsg.dll (present on a machine by
// default, in its System32 folder; removable by tests). openMessageTable
// fails (returns false, error code in errorCode) when the file is absent.
class MessageTable {
public:
    virtual ~MessageTable() = default;
    virtual UINT text(UINT id, std::string& out) const = 0;
};
bool openMessageTable(std::unique_ptr<MessageTable>& out, UINT& errorCode);
// What a new machine's msimsg.dll holds: our own English wording of the
// Windows Installer messages, one "code<TAB>text" line each.
std::string messageTableText();

}  // namespace machine::msi
