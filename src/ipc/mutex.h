#pragma once
// A process-local recursive lock with scoped holders.
//
//   ipc::Mutex m;
//   {
//       ipc::Mutex::Lock lock(m);
//       ...
//       {
//           ipc::Mutex::Unlock unlock(lock);  // released for this scope
//       }
//   }
//
// An object may destroy itself, mutex included, from a method that holds its
// lock: the mutex is then released and freed when the last Lock on it ends.

#include <cstdint>

namespace ipc {

class Mutex {
public:
    class Lock;
    class Unlock;

    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    struct Impl;  // the OS lock, private to the implementation

private:
    Impl* impl_;
    // The innermost Lock holding the mutex, or null.
    Lock* state_ = nullptr;
};

class Mutex::Lock {
public:
    explicit Lock(Mutex& m);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    friend class Mutex;
    friend class Mutex::Unlock;
    friend class Conditional;

    static constexpr std::uint32_t kHeld = 0x87654321u;
    static constexpr std::uint32_t kMutexDestroyed = 0x12345678u;

    Mutex& m_;
    Impl* impl_;
    std::uint32_t state_;
    Lock* prev_;
    std::uint32_t tid_;
};

class Mutex::Unlock {
public:
    explicit Unlock(Lock& lock);
    ~Unlock();
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;

private:
    Lock& lock_;
};

}  // namespace ipc
