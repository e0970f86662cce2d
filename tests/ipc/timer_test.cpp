#include <gtest/gtest.h>

#include <stdexcept>

#include "ipc/ipc.h"
#include "test_util.h"

namespace {

class Ticks : public ipc::Timer::Runnable {
public:
    explicit Ticks(int stopAfter = 0, bool throws = false)
        : stopAfter_(stopAfter), throws_(throws) {}
    void run(ipc::Timer& timer) override {
        const int n = calls.increment();
        thread = ipc::Thread::getCurrent().getId();
        if (n == stopAfter_) {
            timer.stop();
        }
        if (throws_) {
            throw std::runtime_error("tick failed");
        }
    }
    ipc_test::Counter calls;
    std::uint32_t thread = 0;

private:
    int stopAfter_;
    bool throws_;
};

TEST(TimerTest, StopDuringTheFirstCallMeansExactlyOneCall) {
    Ticks ticks(1);
    {
        ipc::Timer timer(&ticks, 1);
        ticks.calls.waitAtLeast(1);
    }
    EXPECT_EQ(ticks.calls.value(), 1);
}

TEST(TimerTest, CallsRepeatOnItsOwnThreadUntilDestroyed) {
    Ticks ticks;
    {
        ipc::Timer timer(&ticks, 1);
        ticks.calls.waitAtLeast(3);
    }
    const int atEnd = ticks.calls.value();
    EXPECT_GE(atEnd, 3);
    EXPECT_NE(ticks.thread, ipc::Thread::getCurrent().getId());
}

TEST(TimerTest, DestructionDoesNotWaitOutALongPeriod) {
    Ticks ticks;
    {
        ipc::Timer timer(&ticks, 3600 * 1000);  // an hour
        ticks.calls.waitAtLeast(1);
    }  // would hang here if the worker slept the whole period
    EXPECT_EQ(ticks.calls.value(), 1);
}

TEST(TimerTest, AFailingCallDoesNotStopTheTimerNorHangItsDestructor) {
    Ticks ticks(0, true);
    {
        ipc::Timer timer(&ticks, 1);
        ticks.calls.waitAtLeast(2);
    }
    EXPECT_GE(ticks.calls.value(), 2);
}

TEST(HighResolutionTimerTest, CountsWholeMillisecondsOnTheMonotonicCounter) {
    HighResolutionTimer t;
    EXPECT_DOUBLE_EQ(t.ticksPerMillisecond, 1e6);
    t.start = perfCounter() - 1234 * 1000000LL - 400000;  // 1234.4 ms ago
    const std::uint32_t e = t.elapsed();
    EXPECT_GE(e, 1234u);
    EXPECT_LT(e, 1234u + 60000u);  // bound only against nonsense
    t.restart();
    EXPECT_LT(t.elapsed(), 60000u);
    const std::int64_t a = perfCounter();
    EXPECT_GE(perfCounter(), a);
}

}  // namespace
