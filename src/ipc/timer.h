#pragma once
// A periodic callback on a thread of its own, and a millisecond stopwatch on
// a monotonic clock.
//
//   struct Tick : ipc::Timer::Runnable {
//       void run(ipc::Timer& t) override { report(); if (done) t.stop(); }
//   } tick;
//   ipc::Timer timer(&tick, 100);   // first call at once, then every 100 ms

#include <cstdint>

#include "ipc/conditional.h"

namespace ipc {

class Timer {
public:
    class Runnable {
    public:
        virtual ~Runnable() = default;
        virtual void run(Timer& timer) = 0;
    };

    // Starts calling r->run(*this) at once and then every periodMs. `r` is
    // not owned and must outlive the timer. Throws PlatformError when the
    // thread cannot be started.
    Timer(Runnable* r, unsigned periodMs);
    // Stops the timer and waits until its thread is done with it; a call in
    // progress finishes first. Not from inside run(): that would wait for
    // itself.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // No more calls after the current one; callable from inside run().
    void stop();

private:
    class Worker;

    Conditional cond_;
    bool stopped_ = false;
    bool stopRequested_ = false;
    unsigned period_;
};

}  // namespace ipc

// Milliseconds elapsed since construction (or since `start` was last reset
// to perfCounter()).
class HighResolutionTimer {
public:
    HighResolutionTimer();
    std::uint32_t elapsed() const;
    void restart();

    double ticksPerMillisecond;
    std::int64_t start;
};

// The monotonic counter behind HighResolutionTimer and its ticks per second.
std::int64_t perfCounter();
std::int64_t perfFrequency();

namespace ipc {
using ::HighResolutionTimer;
}  // namespace ipc
