#include "ipc/conditional.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ipc/errors.h"
#include "ipc/test_seams.h"
#include "test_util.h"

namespace {

class ConditionalTest : public ::testing::Test {
protected:
    void TearDown() override {
        ipc::test::setWaitTimedOutHook(nullptr);
        for (auto& t : threads_) {
            t.join();
        }
    }

    // Starts a thread that waits once on c_ and then records `id` in woken_.
    // Returns once the thread is on the waiter list.
    void startWaiter(int id) {
        const int before = entered_.value();
        threads_.emplace_back([this, id] {
            ipc::Mutex::Lock l(c_);
            entered_.increment();
            c_.wait(l);
            woken_.push_back(id);
            wokenCount_.increment();
        });
        entered_.waitAtLeast(before + 1);
        // The waiter entered under the lock and releases it only inside
        // wait(), after joining the list: once we hold it, it is listed.
        ipc::Mutex::Lock l(c_);
    }

    void notify(bool onlyOne) {
        ipc::Mutex::Lock l(c_);
        c_.notify(onlyOne);
    }

    ipc::Conditional c_;
    std::vector<std::thread> threads_;
    ipc_test::Counter entered_;
    ipc_test::Counter wokenCount_;
    std::vector<int> woken_;  // guarded by c_
};

TEST_F(ConditionalTest, NotifyWithoutWaitersIsNotRemembered) {
    notify(true);
    notify(false);
    ipc::Mutex::Lock l(c_);
    EXPECT_THROW(c_.wait(l, 1), ipc::TimeoutExpiredError);
}

TEST_F(ConditionalTest, NotifyOneWakesTheOldestWaiterFirst) {
    for (int id = 0; id < 3; ++id) {
        startWaiter(id);
    }
    for (int k = 1; k <= 3; ++k) {
        notify(true);
        wokenCount_.waitAtLeast(k);
    }
    ipc::Mutex::Lock l(c_);
    EXPECT_EQ(woken_, (std::vector<int>{0, 1, 2}));
}

TEST_F(ConditionalTest, NotifyAllWakesEveryWaiterPresent) {
    for (int id = 0; id < 3; ++id) {
        startWaiter(id);
    }
    notify(false);
    wokenCount_.waitAtLeast(3);
    ipc::Mutex::Lock l(c_);
    EXPECT_EQ(woken_.size(), 3u);
}

TEST_F(ConditionalTest, TimedOutWaitHoldsTheLockAgainWhenItThrows) {
    ipc_test::Event otherGotIn;
    ipc_test::Event timedOut;
    bool otherDone = false;  // guarded by c_
    ipc::test::setWaitTimedOutHook([&] {
        // Our time ran out and the lock is free: let the other thread take
        // it and keep it for a while.
        otherGotIn.wait();
        timedOut.set();
    });
    ipc::Mutex::Lock l(c_);
    threads_.emplace_back([&] {
        ipc::Mutex::Lock other(c_);
        otherGotIn.set();
        timedOut.wait();
        otherDone = true;
    });
    try {
        c_.wait(l, 5);
        ADD_FAILURE() << "the wait should have timed out";
    } catch (const ipc::TimeoutExpiredError& e) {
        EXPECT_STREQ(std::strstr(e.what(), "ipc error"), "ipc error");
        // Thrown only after the other thread gave the lock back, and ours
        // again: releasing it must work.
        EXPECT_TRUE(otherDone);
        EXPECT_NO_THROW({ ipc::Mutex::Unlock u(l); });
    }
}

TEST_F(ConditionalTest, NotifyRacingATimeOutIsNotLost) {
    // The notify arrives after the time ran out but before the waiter left
    // the list: it has picked this waiter, so the wait must count as woken.
    int hookCalls = 0;
    ipc::test::setWaitTimedOutHook([&] {
        if (hookCalls++ == 0) {
            notify(true);
        }
    });
    ipc::Mutex::Lock l(c_);
    EXPECT_NO_THROW(c_.wait(l, 1));
    EXPECT_EQ(hookCalls, 1);
}

TEST_F(ConditionalTest, ATimedOutWaiterLeavesTheListForTheNext) {
    startWaiter(7);
    {
        ipc::Mutex::Lock l(c_);
        EXPECT_THROW(c_.wait(l, 1), ipc::TimeoutExpiredError);
    }
    notify(true);  // must reach the remaining waiter
    wokenCount_.waitAtLeast(1);
    ipc::Mutex::Lock l(c_);
    EXPECT_EQ(woken_, std::vector<int>{7});
}

TEST_F(ConditionalTest, ProducersAndConsumersHandOverEveryItem) {
    // Consumers mix timed and unbounded waits, as real callers do, and wait
    // in a loop on their own condition.
    constexpr int kPerProducer = 300;
    std::vector<int> queue;  // guarded by c_
    long long consumedSum = 0;
    int consumed = 0;
    int producersLeft = 2;
    for (int p = 0; p < 2; ++p) {
        threads_.emplace_back([&, p] {
            for (int i = 1; i <= kPerProducer; ++i) {
                ipc::Mutex::Lock l(c_);
                queue.push_back(p * 1000 + i);
                c_.notify(i % 2 == 0);
            }
            ipc::Mutex::Lock l(c_);
            --producersLeft;
            c_.notify(false);
        });
    }
    for (int k = 0; k < 2; ++k) {
        threads_.emplace_back([&, k] {
            ipc::Mutex::Lock l(c_);
            for (;;) {
                while (queue.empty() && producersLeft > 0) {
                    try {
                        c_.wait(l, k == 0 ? 1 : ipc::INFINITE);
                    } catch (const ipc::TimeoutExpiredError&) {
                    }
                }
                if (queue.empty()) {
                    c_.notify(false);  // let the other consumer see the end
                    return;
                }
                consumedSum += queue.back();
                queue.pop_back();
                ++consumed;
            }
        });
    }
    for (auto& t : threads_) {
        t.join();
    }
    threads_.clear();
    const long long expected = 2LL * kPerProducer * (kPerProducer + 1) / 2 + 1000LL * kPerProducer;
    EXPECT_EQ(consumed, 2 * kPerProducer);
    EXPECT_EQ(consumedSum, expected);
}

}  // namespace
