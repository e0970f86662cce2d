#include "ipc/test_seams.h"

#include <atomic>
#include <mutex>

#include "ipc/test_seams_internal.h"

namespace {

std::atomic<unsigned> gThreadStartFailures{0};
std::atomic<bool> gHasTimedOutHook{false};
std::mutex gHookMutex;
std::function<void()> gTimedOutHook;
// Per thread, so that other threads' mutexes never blur a count.
thread_local unsigned tOsMutexDestroys = 0;

}  // namespace

namespace ipc::test {

void failThreadStarts(unsigned count) {
    gThreadStartFailures.store(count);
}

void setWaitTimedOutHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(gHookMutex);
    gHasTimedOutHook.store(static_cast<bool>(hook));
    gTimedOutHook = std::move(hook);
}

unsigned osMutexDestroys() noexcept {
    return tOsMutexDestroys;
}

}  // namespace ipc::test

namespace ipc::detail {

bool takeThreadStartFailure() noexcept {
    unsigned n = gThreadStartFailures.load();
    while (n > 0) {
        if (gThreadStartFailures.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

void runWaitTimedOutHook() {
    if (!gHasTimedOutHook.load()) {
        return;
    }
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(gHookMutex);
        hook = gTimedOutHook;
    }
    if (hook) {
        hook();
    }
}

void countOsMutexDestroy() noexcept {
    ++tOsMutexDestroys;
}

}  // namespace ipc::detail
