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

// Logs the failed call and throws KdsError<ipc::PlatformError> located at the
// caller. `err` is an errno value.
#define IPC_PLATFORM_FAILURE(call, err)                                                       \
    do {                                                                                      \
        const int ipc_err_ = (err);                                                           \
        ::ipc::detail::logFailure((call), ipc_err_, KDS_HERE);                                \
        KDS_THROW(::ipc::PlatformError, ::ipc::PlatformError(::winErrorFromErrno(ipc_err_))); \
    } while (0)
