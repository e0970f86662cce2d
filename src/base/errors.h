#pragma once
// The exception family every subsystem throws, and the texts of system error
// codes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/source_location.h"

// Opaque handle of a loaded module (a library or the executable).
using ModuleHandle = const void*;

// Decorates `message` with the throw site: "file(line) at function(): message".
std::string decorateMessage(const SourceLocation& where, std::string_view message);

// An exception of type E whose what() names the place it was thrown from.
// The E part is a copy of the given E, so handlers may catch E& or
// std::exception&.
template <class E>
class KdsError : public E {
    static_assert(std::is_base_of_v<std::exception, E>);

public:
    KdsError(const E& error, const SourceLocation& where)
        : E(error), decorated_(decorateMessage(where, error.what())) {}

    template <class T>
        requires std::is_constructible_v<E, T> && (!std::is_same_v<std::decay_t<T>, E>)
    KdsError(T&& init, const SourceLocation& where)
        : KdsError(E(std::forward<T>(init)), where) {}

    ~KdsError() override = default;
    const char* what() const noexcept override { return decorated_.c_str(); }

private:
    std::string decorated_;
};

// A failed system call. `apiFunction` is the address of the failing
// function, used to find the module whose messages describe the code.
class SysError : public std::runtime_error {
public:
    SysError(std::string_view context, unsigned long code, const char* kind = "System error",
             const void* apiFunction = nullptr);
    unsigned long code() const noexcept { return code_; }

private:
    unsigned long code_;
};

// A failed COM call carrying its HRESULT.
class ComError : public std::runtime_error {
public:
    ComError(std::string_view context, std::int32_t hr);
    std::int32_t hresult() const noexcept { return hr_; }

private:
    std::int32_t hr_;
};

// The thread's COM error object, as GetErrorInfo hands it out once.
void setComErrorInfo(std::string description);
std::string takeComErrorInfo();

// The English text of a system error code; "No description available" when
// there is none. Control characters become blanks and trailing blanks, dots
// and control characters are cut.
std::string systemErrorDescription(unsigned long code, ModuleHandle module = nullptr);
// "system error <code> (<description>)"
std::string systemErrorText(unsigned long code, ModuleHandle module = nullptr);
// "COM error 0x%08X (<description>)"
std::string comErrorText(std::int32_t hr);

// The cleaning rule of systemErrorDescription, applied to a raw system text.
std::string cleanSystemMessage(std::string_view raw);

// The code a Windows call would have left for the calling thread, derived
// from errno.
unsigned long lastSystemError();
unsigned long winErrorFromErrno(int err) noexcept;

// Win32 error codes used across the program.
namespace winerr {
inline constexpr unsigned long Success = 0;
inline constexpr unsigned long FileNotFound = 2;
inline constexpr unsigned long PathNotFound = 3;
inline constexpr unsigned long AccessDenied = 5;
inline constexpr unsigned long InvalidHandle = 6;
inline constexpr unsigned long NotEnoughMemory = 8;
inline constexpr unsigned long InvalidData = 13;
inline constexpr unsigned long NoMoreFiles = 18;
inline constexpr unsigned long SharingViolation = 32;
inline constexpr unsigned long HandleEof = 38;
inline constexpr unsigned long NotSupported = 50;
inline constexpr unsigned long FileExists = 80;
inline constexpr unsigned long InvalidParameter = 87;
inline constexpr unsigned long DiskFull = 112;
inline constexpr unsigned long CallNotImplemented = 120;
inline constexpr unsigned long InsufficientBuffer = 122;
inline constexpr unsigned long InvalidName = 123;
inline constexpr unsigned long ModNotFound = 126;
inline constexpr unsigned long ProcNotFound = 127;
inline constexpr unsigned long DirNotEmpty = 145;
inline constexpr unsigned long AlreadyExists = 183;
inline constexpr unsigned long FilenameExcedRange = 206;
inline constexpr unsigned long MoreData = 234;
inline constexpr unsigned long WaitTimeout = 258;
inline constexpr unsigned long NoMoreItems = 259;
inline constexpr unsigned long Directory = 267;
inline constexpr unsigned long OperationAborted = 995;
inline constexpr unsigned long BadDb = 1009;
inline constexpr unsigned long BadKey = 1010;
inline constexpr unsigned long KeyDeleted = 1018;
inline constexpr unsigned long NotFound = 1168;
inline constexpr unsigned long Cancelled = 1223;
inline constexpr unsigned long Timeout = 1460;
}  // namespace winerr

#define KDS_THROW(Type, init) throw ::KdsError<Type>((init), KDS_HERE)
