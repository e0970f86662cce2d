#include "ipc/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/test_seams.h"
#include "test_util.h"

namespace {

// An action that records its runs and its deletion.
class Probe : public ipc::Runnable {
public:
    Probe(ipc_test::Counter& runs, ipc_test::Counter& deaths, std::function<void()> body = {})
        : runs_(runs), deaths_(deaths), body_(std::move(body)) {}
    ~Probe() override { deaths_.increment(); }
    void run() override {
        if (body_) {
            body_();
        }
        runs_.increment();
    }

private:
    ipc_test::Counter& runs_;
    ipc_test::Counter& deaths_;
    std::function<void()> body_;
};

TEST(ThreadPoolTest, NeverRunsMoreThanMaxThreadsAtOnce) {
    constexpr int kJobs = 6;
    std::mutex m;
    int active = 0, peak = 0;
    ipc_test::Counter started, runs, deaths;
    ipc_test::Event open;
    ipc::ThreadPool pool(2);
    for (int i = 0; i < kJobs; ++i) {
        pool.addJob(new Probe(runs, deaths, [&] {
            {
                std::lock_guard<std::mutex> g(m);
                peak = std::max(peak, ++active);
            }
            started.increment();
            open.wait();
            std::lock_guard<std::mutex> g(m);
            --active;
        }));
    }
    started.waitAtLeast(2);
    open.set();
    pool.waitForIdle();
    EXPECT_EQ(runs.value(), kJobs);
    EXPECT_EQ(deaths.value(), kJobs);
    EXPECT_EQ(peak, 2);
}

TEST(ThreadPoolTest, OneThreadRunsJobsOneAfterAnotherInOrder) {
    std::mutex m;
    std::vector<int> order;
    int active = 0, peak = 0;
    ipc_test::Event allAdded;
    ipc::ThreadPool pool(1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pool.addJob(ipc::makeRunnable([&, i] {
            {
                std::lock_guard<std::mutex> g(m);
                peak = std::max(peak, ++active);
                order.push_back(i);
            }
            // Stay active, outside the lock, while the other jobs are queued:
            // a second job started meanwhile counts itself as active too.
            allAdded.wait();
            for (int n = 0; n < 1000; ++n) {
                std::this_thread::yield();
            }
            std::lock_guard<std::mutex> g(m);
            --active;
        })));
    }
    allAdded.set();
    pool.waitForIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(peak, 1);
}

TEST(ThreadPoolTest, ZeroMaxThreadsStillRunsJobs) {
    ipc_test::Counter runs, deaths;
    ipc::ThreadPool pool(0);
    pool.addJob(new Probe(runs, deaths));
    pool.waitForIdle();
    EXPECT_EQ(runs.value(), 1);
}

TEST(ThreadPoolTest, ShutdownDropsPendingJobsAndWaitsForRunningOnes) {
    ipc_test::Counter runs, deaths;          // the pending jobs
    ipc_test::Counter lateRuns, lateDeaths;  // jobs offered during shutdown
    ipc_test::Event started;
    bool runningFinished = false;
    int refused = 0;
    auto pool = std::make_unique<ipc::ThreadPool>(1);
    ipc::ThreadPool* p = pool.get();
    pool->addJob(ipc::makeRunnable([&] {
        started.set();
        // Keep offering work until the pool refuses it: shutdown has begun
        // while this job still runs.
        while (p->addJob(new Probe(lateRuns, lateDeaths))) {
            std::this_thread::yield();
        }
        ++refused;
        runningFinished = true;
    }));
    pool->addJob(new Probe(runs, deaths));
    pool->addJob(new Probe(runs, deaths));
    started.wait();
    pool.reset();

    EXPECT_TRUE(runningFinished);  // finished before the destructor returned
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(runs.value(), 0);    // pending jobs never ran...
    EXPECT_EQ(deaths.value(), 2);  // ...but were deleted
    EXPECT_EQ(lateRuns.value(), 0);
    EXPECT_GE(lateDeaths.value(), 1);  // the refused action too
}

TEST(ThreadPoolTest, AJobWhoseThreadFailsToStartIsDroppedWithoutHanging) {
    ipc_test::Counter runs, deaths;
    {
        ipc::ThreadPool pool(1);
        ipc::test::failThreadStarts(1);
        pool.addJob(new Probe(runs, deaths));
        pool.waitForIdle();
        EXPECT_EQ(runs.value(), 0);
        EXPECT_EQ(deaths.value(), 1);
        // The pool goes on with the next job.
        pool.addJob(new Probe(runs, deaths));
        pool.waitForIdle();
        EXPECT_EQ(runs.value(), 1);
        // A failure left pending at destruction must not hang it either.
        ipc::test::failThreadStarts(1);
        pool.addJob(new Probe(runs, deaths));
    }
    EXPECT_EQ(deaths.value(), 3);
    ipc::test::failThreadStarts(0);
}

TEST(ThreadPoolTest, DispatcherThatCannotStartFailsTheConstructor) {
    ipc::test::failThreadStarts(1);
    EXPECT_THROW(ipc::ThreadPool pool(2), ipc::PlatformError);
}

TEST(ThreadPoolTest, JobActionIsDeletedBeforeThePoolIsGone) {
    // The action's destructor watches for the end of the pool's destructor;
    // it gives up after a while, which it can only do while the pool still
    // waits for it.
    std::mutex m;
    std::condition_variable cv;
    bool poolGone = false;
    bool recorded = false;
    bool sawPoolGone = true;
    ipc_test::Event running;
    struct Watcher : ipc::Runnable {
        explicit Watcher(ipc_test::Event& running) : running(running) {}
        ipc_test::Event& running;
        std::function<void()> onDelete;
        ~Watcher() override { onDelete(); }
        void run() override { running.set(); }
    };
    auto* action = new Watcher(running);
    action->onDelete = [&] {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::milliseconds(200), [&] { return poolGone; });
        sawPoolGone = poolGone;
        recorded = true;
        cv.notify_all();
    };
    {
        ipc::ThreadPool pool(1);
        pool.addJob(action);
        running.wait();  // on its job thread, not dropped as pending
    }
    std::unique_lock<std::mutex> g(m);
    poolGone = true;
    cv.notify_all();
    cv.wait(g, [&] { return recorded; });
    EXPECT_FALSE(sawPoolGone);
}

}  // namespace
