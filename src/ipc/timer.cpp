#include "ipc/timer.h"

#include <chrono>

#include "base/logger.h"
#include "ipc/thread.h"

namespace ipc {

class Timer::Worker : public ipc::Runnable {
public:
    Worker(Timer& timer, Timer::Runnable* r) : timer_(timer), r_(r) {}

    void run() override {
        using Clock = std::chrono::steady_clock;
        Mutex::Lock lock(timer_.cond_);
        while (!timer_.stopRequested_) {
            {
                Mutex::Unlock unlock(lock);
                // A failing tick must not end the timer's thread: its
                // destructor waits for the thread's acknowledgement.
                try {
                    r_->run(timer_);
                }
                KDS_CATCH_ALL_AND_LOG
            }
            // Sleep the period, but wake at once when a stop is requested.
            const auto due = Clock::now() + std::chrono::milliseconds(timer_.period_);
            while (!timer_.stopRequested_) {
                const auto now = Clock::now();
                if (now >= due) {
                    break;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
                try {
                    timer_.cond_.wait(lock, static_cast<unsigned>(left));
                } catch (const TimeoutExpiredError&) {
                    break;
                }
            }
        }
        timer_.stopped_ = true;
        timer_.cond_.notify(false);
    }

private:
    Timer& timer_;
    Timer::Runnable* r_;
};

Timer::Timer(Runnable* r, unsigned periodMs) : period_(periodMs) {
    Thread::start(new Worker(*this, r), true);
}

Timer::~Timer() {
    try {
        Mutex::Lock lock(cond_);
        stopRequested_ = true;
        cond_.notify(false);
        while (!stopped_) {
            cond_.wait(lock);
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

void Timer::stop() {
    Mutex::Lock lock(cond_);
    stopRequested_ = true;
    cond_.notify(false);
}

}  // namespace ipc

HighResolutionTimer::HighResolutionTimer()
    : ticksPerMillisecond(static_cast<double>(perfFrequency()) / 1000.0), start(perfCounter()) {}

std::uint32_t HighResolutionTimer::elapsed() const {
    return static_cast<std::uint32_t>(static_cast<double>(perfCounter() - start) /
                                      ticksPerMillisecond);
}

void HighResolutionTimer::restart() {
    start = perfCounter();
}
