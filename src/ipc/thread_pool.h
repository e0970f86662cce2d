#pragma once
// A bounded pool: jobs run first in, first out, each on a fresh thread, at
// most maxThreads at once.
//
//   ipc::ThreadPool pool(2);
//   pool.addJob(ipc::makeRunnable([&] { fetch(file); }));
//   pool.waitForIdle();
//
// Destruction drops the jobs still pending (their actions are deleted
// without running) and waits for the running ones to finish.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ipc/conditional.h"
#include "ipc/thread.h"

namespace ipc {

class ThreadPool final : public Runnable {
public:
    // A maxThreads of 0 is taken as 1. Throws PlatformError when the
    // dispatcher thread cannot be started.
    explicit ThreadPool(unsigned maxThreads);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Takes ownership of `action` in every case. Returns false, deleting the
    // action, once the pool is shutting down.
    bool addJob(Runnable* action);
    bool addJob(std::unique_ptr<Runnable> action);

    // Blocks until no job is pending or running. A job whose thread cannot
    // be started is dropped (and logged), so this never waits for it. Not
    // from inside a job of this pool: it would wait for itself.
    void waitForIdle();

private:
    class Job;

    // The dispatcher loop, on the pool's own thread.
    void run() override;
    void jobFinished(Job* job);

    Conditional cond_;
    std::deque<Job*> pending_;
    std::vector<Job*> runningJobs_;
    std::uint32_t dispatcher_ = Thread::kNoThread;
    unsigned maxThreads_;
    bool running_ = true;  // until destruction begins
};

}  // namespace ipc
