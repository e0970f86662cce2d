#include <pthread.h>

#include <cassert>

#include "base/logger.h"
#include "ipc/mutex.h"
#include "ipc/platform_failure.h"
#include "ipc/test_seams_internal.h"
#include "ipc/thread.h"

namespace ipc {

struct Mutex::Impl {
    pthread_mutex_t mutex;
    // Locks still holding the mutex after its owner was destroyed; the last
    // of them frees this record.
    unsigned orphans = 0;
};

namespace {

void acquire(Mutex::Impl* impl);
void release(Mutex::Impl* impl);

void destroyImpl(Mutex::Impl* impl) {
    const int rc = pthread_mutex_destroy(&impl->mutex);
    detail::countOsMutexDestroy();
    delete impl;
    if (rc != 0) {
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS("ipc::Mutex::destroy"), "pthread_mutex_destroy()", rc);
    }
}

}  // namespace

Mutex::Mutex() : impl_(new Impl) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0) {
            rc = pthread_mutex_init(&impl_->mutex, &attr);
        }
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
        delete impl_;
        IPC_PLATFORM_FAILURE_AT(IPC_HERE_AS("ipc::Mutex::create"), "pthread_mutex_init()", rc);
    }
}

Mutex::~Mutex() {
    if (state_ != nullptr) {
        // Destroyed under a Lock of the calling thread: every Lock of the
        // chain must stop using this object; the outermost frees the OS lock.
        unsigned holders = 0;
        for (Lock* l = state_; l != nullptr; l = l->prev_) {
            l->state_ = Lock::kMutexDestroyed;
            ++holders;
        }
        impl_->orphans = holders;
        return;
    }
    try {
        destroyImpl(impl_);
    }
    KDS_CATCH_ALL_AND_LOG
}

namespace {

void acquire(Mutex::Impl* impl) {
    const int rc = pthread_mutex_lock(&impl->mutex);
    if (rc != 0) {
        IPC_PLATFORM_FAILURE("pthread_mutex_lock()", rc);
    }
}

void release(Mutex::Impl* impl) {
    const int rc = pthread_mutex_unlock(&impl->mutex);
    if (rc != 0) {
        IPC_PLATFORM_FAILURE("pthread_mutex_unlock()", rc);
    }
}

}  // namespace

Mutex::Lock::Lock(Mutex& m)
    : m_(m), impl_(m.impl_), state_(kHeld), prev_(nullptr), tid_(Thread::getCurrent().getId()) {
    assert(tid_ != 0);
    acquire(impl_);
    prev_ = m_.state_;
    m_.state_ = this;
}

Mutex::Lock::~Lock() {
    assert(Thread::getCurrent().getId() == tid_);
    try {
        if (state_ == kHeld) {
            assert(m_.state_ == this);
            m_.state_ = prev_;
            release(impl_);
        } else if (state_ == kMutexDestroyed) {
            Impl* impl = impl_;
            release(impl);
            if (--impl->orphans == 0) {
                destroyImpl(impl);
            }
        } else {
            assert(!"corrupt lock state");
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

Mutex::Unlock::Unlock(Lock& lock) : lock_(lock) {
    assert(Thread::getCurrent().getId() == lock.tid_);
    if (lock_.state_ == Lock::kHeld) {
        assert(lock_.m_.state_ == &lock_);
        lock_.m_.state_ = lock_.prev_;
    }
    release(lock_.impl_);
}

Mutex::Unlock::~Unlock() {
    assert(Thread::getCurrent().getId() == lock_.tid_);
    try {
        acquire(lock_.impl_);
        if (lock_.state_ == Lock::kHeld) {
            if (lock_.prev_ != nullptr && lock_.prev_->state_ == Lock::kMutexDestroyed) {
                // The mutex went away under an enclosing Lock while this one
                // was released: join the orphans instead of touching it.
                lock_.state_ = Lock::kMutexDestroyed;
                ++lock_.impl_->orphans;
            } else {
                lock_.prev_ = lock_.m_.state_;
                lock_.m_.state_ = &lock_;
            }
        }
    }
    KDS_CATCH_ALL_AND_LOG
}

}  // namespace ipc
