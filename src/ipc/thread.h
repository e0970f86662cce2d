#pragma once
// Threads that run a Runnable. Thread ids are 32-bit numbers that are never
// reused within the process; 0xFFFFFFFF means "no thread".
//
//   ipc::Thread t = ipc::Thread::start(ipc::makeRunnable([&] { work(); }));
//   t.join();

#include <cstdint>
#include <functional>
#include <memory>

namespace ipc {

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

// Owns one Runnable: run() runs it and then deletes this wrapper (and with
// it the wrapped object), whether or not run() threw.
class RunnableOwner : public Runnable {
public:
    explicit RunnableOwner(Runnable* owned);
    ~RunnableOwner() override;
    void run() override;

private:
    Runnable* owned_;
};

// A Runnable that calls `action`.
std::unique_ptr<Runnable> makeRunnable(std::function<void()> action);

class Thread {
public:
    static constexpr std::uint32_t kNoThread = 0xFFFFFFFFu;

    Thread() = default;
    explicit Thread(std::uint32_t id) : id_(id) {}

    // Runs r->run() on a new thread. A null `r` starts nothing and returns
    // the no-thread value. With `takeOwnership`, `r` is deleted once it has
    // run (or when the start fails); otherwise the caller keeps it alive
    // until the thread ends. Failure throws PlatformError.
    static Thread start(Runnable* r, bool takeOwnership);
    static Thread start(std::unique_ptr<Runnable> r);

    // Waits until the thread has ended; returns at once for a thread that
    // has already ended and for the no-thread value. Joining the calling
    // thread is a programming error (std::logic_error).
    void join() const;

    static Thread getCurrent();
    std::uint32_t getId() const noexcept { return id_; }

    friend bool operator==(const Thread&, const Thread&) = default;

private:
    std::uint32_t id_ = kNoThread;
};

}  // namespace ipc
