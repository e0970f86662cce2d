#pragma once
// Internal: reporting a failed system call as ipc::PlatformError.

#include <string_view>

#include "base/errors.h"
#include "base/source_location.h"
#include "ipc/errors.h"

namespace ipc::detail {

// Logs "<call> failed with <system error text>" at the failing site, as a
// warning: whoever catches the error decides how bad it is.
void logFailure(std::string_view call, int err, const SourceLocation& where) noexcept;

}  // namespace ipc::detail

// A location under a name of our choosing: the name callers know the
// operation by, where the compiler would name a constructor or a helper.
#define IPC_HERE_AS(function) (::SourceLocation(__FILE__, (function), __LINE__))

// Logs the failed call and throws KdsError<ipc::PlatformError> located at
// `where`. `err` is an errno value.
#define IPC_PLATFORM_FAILURE_AT(where, call, err)                             \
    do {                                                                      \
        const int ipc_err_ = (err);                                           \
        const ::SourceLocation ipc_where_ = (where);                          \
        ::ipc::detail::logFailure((call), ipc_err_, ipc_where_);              \
        throw ::KdsError<::ipc::PlatformError>(                               \
            ::ipc::PlatformError(::winErrorFromErrno(ipc_err_)), ipc_where_); \
    } while (0)

// The same, located at the caller.
#define IPC_PLATFORM_FAILURE(call, err) IPC_PLATFORM_FAILURE_AT(KDS_HERE, call, err)
