#pragma once
// Internal side of test_seams.h.

namespace ipc::detail {

// True once per failure requested by ipc::test::failThreadStarts.
bool takeThreadStartFailure() noexcept;
void runWaitTimedOutHook();
void countOsMutexDestroy() noexcept;

}  // namespace ipc::detail
