#pragma once
// Errors of the thread and inter-process primitives. Every throw wraps them
// in KdsError, so the message carries the throw site.

#include <cstdint>
#include <stdexcept>

namespace ipc {

// An unbounded wait.
inline constexpr unsigned INFINITE = 0xFFFFFFFFu;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A system call failed. `code` is the Windows error code the failure maps to
// (0 when there is none).
class PlatformError : public Error {
public:
    explicit PlatformError(unsigned long code = 0) : Error("ipc error"), code_(code) {}
    unsigned long code() const noexcept { return code_; }

private:
    unsigned long code_;
};

// A bounded wait ran out of time.
class TimeoutExpiredError : public Error {
public:
    TimeoutExpiredError() : Error("ipc error") {}
};

}  // namespace ipc
