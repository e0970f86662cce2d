#include "ipc/thread_pool.h"

#include <algorithm>

#include "base/logger.h"

namespace ipc {

class ThreadPool::Job : public Runnable {
public:
    Job(ThreadPool& pool, std::unique_ptr<Runnable> action)
        : pool_(pool), action_(std::move(action)) {}

    void run() override {
        try {
            action_->run();
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        } catch (...) {
            KDS_LOG_UNKNOWN_CAUGHT();
        }
        // The action goes before the pool hears that the job is done: once
        // it has heard, the pool may be destroyed at any moment.
        action_.reset();
        pool_.jobFinished(this);
    }

private:
    ThreadPool& pool_;
    std::unique_ptr<Runnable> action_;
};

ThreadPool::ThreadPool(unsigned maxThreads) : maxThreads_(std::max(maxThreads, 1u)) {
    dispatcher_ = Thread::start(this, false).getId();
}

ThreadPool::~ThreadPool() {
    try {
        std::deque<Job*> dropped;
        {
            Mutex::Lock lock(cond_);
            running_ = false;
            dropped.swap(pending_);
            cond_.notify(false);
        }
        for (Job* job : dropped) {
            delete job;
        }
        Thread(dispatcher_).join();
        Mutex::Lock lock(cond_);
        while (!runningJobs_.empty()) {
            cond_.wait(lock);
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

bool ThreadPool::addJob(Runnable* action) {
    return addJob(std::unique_ptr<Runnable>(action));
}

bool ThreadPool::addJob(std::unique_ptr<Runnable> action) {
    auto job = std::make_unique<Job>(*this, std::move(action));
    {
        Mutex::Lock lock(cond_);
        if (running_) {
            pending_.push_back(job.release());
            cond_.notify(false);
            return true;
        }
    }
    return false;  // the job and its action are deleted outside the lock
}

void ThreadPool::waitForIdle() {
    Mutex::Lock lock(cond_);
    while (!pending_.empty() || !runningJobs_.empty()) {
        cond_.wait(lock);
    }
}

void ThreadPool::run() {
    Mutex::Lock lock(cond_);
    while (running_) {
        while (running_ && (pending_.empty() || runningJobs_.size() >= maxThreads_)) {
            cond_.wait(lock);
        }
        if (!running_) {
            break;
        }
        Job* job = pending_.front();
        pending_.pop_front();
        runningJobs_.push_back(job);
        try {
            Thread::start(job, true);
        } catch (const std::exception& e) {
            // The failed start has deleted the job with its action. Forget
            // it, or waitForIdle and the destructor would wait for it forever.
            KDS_LOG_CAUGHT(e);
            KDS_ERROR("A pool job was dropped: its thread could not be started");
            runningJobs_.pop_back();
        }
        cond_.notify(false);
    }
}

void ThreadPool::jobFinished(Job* job) {
    Mutex::Lock lock(cond_);
    const auto it = std::find(runningJobs_.begin(), runningJobs_.end(), job);
    if (it != runningJobs_.end()) {
        runningJobs_.erase(it);
    }
    cond_.notify(false);
}

}  // namespace ipc
