#include <pthread.h>

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "base/logger.h"
#include "ipc/platform_failure.h"
#include "ipc/test_seams_internal.h"
#include "ipc/thread.h"

namespace ipc {

namespace {

// Ids of the threads that are alive. Ids come from our own counter so that a
// joiner can never mistake a newer thread for the one it waits for.
class Registry {
public:
    std::uint32_t add() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (next_ == Thread::kNoThread) {
            IPC_PLATFORM_FAILURE("thread id allocation", EAGAIN);
        }
        const std::uint32_t id = next_++;
        live_.insert(id);
        return id;
    }
    void remove(std::uint32_t id) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            live_.erase(id);
        }
        ended_.notify_all();
    }
    void waitUntilGone(std::uint32_t id) {
        std::unique_lock<std::mutex> guard(mutex_);
        ended_.wait(guard, [&] { return !live_.contains(id); });
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::unordered_set<std::uint32_t> live_;
    std::uint32_t next_ = 1;
};

// Outlives every thread, including those still ending at process exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The calling thread's id. Threads we did not start get one on first use
// and give it up when they end.
struct CurrentThread {
    std::uint32_t id = 0;
    bool foreign = false;
    ~CurrentThread() {
        if (foreign) {
            registry().remove(id);
        }
    }
};
thread_local CurrentThread tCurrent;

struct StartBlock {
    std::uint32_t id;
    Runnable* runnable;
};

// Logs under "ipc::ThreadFunction": the name the thread's records are known
// by, not the compiler's name for a file-local function.
void* ThreadFunction(void* arg) {
    StartBlock* block = static_cast<StartBlock*>(arg);
    const std::uint32_t id = block->id;
    Runnable* runnable = block->runnable;
    delete block;
    tCurrent.id = id;
    try {
        runnable->run();
    } catch (const std::exception& e) {
        logCaughtException(e, IPC_HERE_AS("ipc::ThreadFunction"));
    } catch (...) {
        logUnknownException(IPC_HERE_AS("ipc::ThreadFunction"));
    }
    registry().remove(id);
    return nullptr;
}

class FunctionRunnable : public Runnable {
public:
    explicit FunctionRunnable(std::function<void()> action) : action_(std::move(action)) {}
    void run() override { action_(); }

private:
    std::function<void()> action_;
};

}  // namespace

RunnableOwner::RunnableOwner(Runnable* owned) : owned_(owned) {
    assert(owned_ != nullptr);
}

RunnableOwner::~RunnableOwner() {
    delete owned_;
}

void RunnableOwner::run() {
    std::unique_ptr<RunnableOwner> self(this);
    owned_->run();
}

std::unique_ptr<Runnable> makeRunnable(std::function<void()> action) {
    return std::make_unique<FunctionRunnable>(std::move(action));
}

Thread Thread::start(Runnable* r, bool takeOwnership) {
    if (r == nullptr) {
        return Thread();
    }
    std::unique_ptr<Runnable> owner;
    if (takeOwnership) {
        std::unique_ptr<Runnable> owned(r);
        owner = std::make_unique<RunnableOwner>(owned.get());
        static_cast<void>(owned.release());  // now the wrapper's
        r = owner.get();
    }
    const std::uint32_t id = registry().add();
    int rc = EAGAIN;
    if (!detail::takeThreadStartFailure()) {
        pthread_attr_t attr;
        rc = pthread_attr_init(&attr);
        if (rc == 0) {
            rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            if (rc == 0) {
                auto block = std::make_unique<StartBlock>(StartBlock{id, r});
                pthread_t handle;
                rc = pthread_create(&handle, &attr, ThreadFunction, block.get());
                if (rc == 0) {
                    static_cast<void>(block.release());  // the thread's now
                }
            }
            pthread_attr_destroy(&attr);
        }
    }
    if (rc != 0) {
        registry().remove(id);
        IPC_PLATFORM_FAILURE("pthread_create()", rc);
    }
    static_cast<void>(owner.release());  // the thread deletes it
    return Thread(id);
}

Thread Thread::start(std::unique_ptr<Runnable> r) {
    return start(r.release(), true);
}

void Thread::join() const {
    if (id_ == kNoThread) {
        return;
    }
    if (id_ == getCurrent().getId()) {
        KDS_THROW(std::logic_error, "a thread cannot join itself");
    }
    registry().waitUntilGone(id_);
}

Thread Thread::getCurrent() {
    if (tCurrent.id == 0) {
        tCurrent.id = registry().add();
        tCurrent.foreign = true;
    }
    return Thread(tCurrent.id);
}

}  // namespace ipc
