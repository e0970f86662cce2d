#include <pthread.h>
#include <time.h>

#include <cassert>
#include <cerrno>

#include "base/logger.h"
#include "ipc/conditional.h"
#include "ipc/platform_failure.h"
#include "ipc/test_seams_internal.h"

namespace ipc {

namespace {

// One wait in progress; lives on the waiting thread's stack. A record whose
// `next` is null is off the list.
struct Waiter {
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
    pthread_cond_t wake;
    bool notified = false;
};

class ListGuard {
public:
    explicit ListGuard(pthread_mutex_t& m) : m_(m) {
        const int rc = pthread_mutex_lock(&m_);
        if (rc != 0) {
            IPC_PLATFORM_FAILURE("pthread_mutex_lock()", rc);
        }
    }
    ~ListGuard() {
        if (held_) {
            pthread_mutex_unlock(&m_);
        }
    }
    void unlock() {
        pthread_mutex_unlock(&m_);
        held_ = false;
    }
    void relock() {
        const int rc = pthread_mutex_lock(&m_);
        if (rc != 0) {
            IPC_PLATFORM_FAILURE("pthread_mutex_lock()", rc);
        }
        held_ = true;
    }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

private:
    pthread_mutex_t& m_;
    bool held_ = true;
};

timespec deadlineAfter(unsigned timeoutMs) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    t.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

struct Conditional::Impl {
    pthread_mutex_t listMutex;
    Waiter* head = nullptr;  // oldest; the list is circular

    void append(Waiter* w) {
        if (head == nullptr) {
            head = w;
            w->next = w->prev = w;
        } else {
            w->next = head;
            w->prev = head->prev;
            head->prev->next = w;
            head->prev = w;
        }
    }
    void unlink(Waiter* w) {
        if (w->next == w) {
            head = nullptr;
        } else {
            w->prev->next = w->next;
            w->next->prev = w->prev;
            if (head == w) {
                head = w->next;
            }
        }
        w->next = w->prev = nullptr;
    }
};

Conditional::Conditional() : impl_(std::make_unique<Impl>()) {
    const int rc = pthread_mutex_init(&impl_->listMutex, nullptr);
    if (rc != 0) {
        IPC_PLATFORM_FAILURE("pthread_mutex_init()", rc);
    }
}

Conditional::~Conditional() {
    assert(impl_->head == nullptr);
    pthread_mutex_destroy(&impl_->listMutex);
}

void Conditional::wait(Mutex::Lock& lock, unsigned timeoutMs) {
    assert(&lock.m_ == this);
    Waiter w;
    {
        pthread_condattr_t attr;
        int rc = pthread_condattr_init(&attr);
        if (rc == 0) {
            rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
            if (rc == 0) {
                rc = pthread_cond_init(&w.wake, &attr);
            }
            pthread_condattr_destroy(&attr);
        }
        if (rc != 0) {
            IPC_PLATFORM_FAILURE("pthread_cond_init()", rc);
        }
    }
    struct CondCleanup {
        pthread_cond_t& c;
        ~CondCleanup() { pthread_cond_destroy(&c); }
    } condCleanup{w.wake};

    const timespec deadline = timeoutMs == INFINITE ? timespec{} : deadlineAfter(timeoutMs);
    bool notified = false;
    {
        ListGuard list(impl_->listMutex);
        impl_->append(&w);
    }
    {
        Mutex::Unlock unlock(lock);
        // The list mutex is never held while the user mutex is taken: the
        // guard ends before the Unlock does.
        ListGuard list(impl_->listMutex);
        int rc = 0;
        while (!w.notified) {
            rc = timeoutMs == INFINITE
                     ? pthread_cond_wait(&w.wake, &impl_->listMutex)
                     : pthread_cond_timedwait(&w.wake, &impl_->listMutex, &deadline);
            if (rc != 0) {
                break;
            }
        }
        if (!w.notified && rc == ETIMEDOUT) {
            list.unlock();
            detail::runWaitTimedOutHook();
            list.relock();
        }
        // A notifier that took this record off the list before we got here
        // has spent its wake-up on us: honour it rather than report a
        // time-out, or the wake-up would be lost.
        notified = w.notified;
        if (w.next != nullptr) {
            impl_->unlink(&w);
        }
        if (!notified && rc != ETIMEDOUT) {
            IPC_PLATFORM_FAILURE("pthread_cond_wait()", rc);
        }
    }
    if (!notified) {
        KDS_THROW(TimeoutExpiredError, TimeoutExpiredError());
    }
}

void Conditional::notify(bool onlyOne) {
    ListGuard list(impl_->listMutex);
    while (impl_->head != nullptr) {
        Waiter* w = impl_->head;
        impl_->unlink(w);
        w->notified = true;
        // Signalled under the list mutex: the waiter cannot leave, and so
        // cannot free its record, before we are done with it.
        const int rc = pthread_cond_signal(&w->wake);
        if (rc != 0) {
            IPC_PLATFORM_FAILURE("pthread_cond_signal()", rc);
        }
        if (onlyOne) {
            break;
        }
    }
}

}  // namespace ipc
