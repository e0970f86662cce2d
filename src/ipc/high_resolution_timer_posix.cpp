#include <time.h>

#include <cerrno>

#include "ipc/platform_failure.h"
#include "ipc/timer.h"

std::int64_t perfCounter() {
    timespec t{};
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        IPC_PLATFORM_FAILURE("clock_gettime(CLOCK_MONOTONIC)", errno);
    }
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::int64_t perfFrequency() {
    return 1000000000LL;
}
