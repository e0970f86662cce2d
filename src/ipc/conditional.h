#pragma once
// A condition variable that is also the mutex it is used with. Waiters are
// woken oldest first.
//
//   ipc::Conditional c;
//   ipc::Mutex::Lock lock(c);
//   while (!ready) c.wait(lock);            // or c.wait(lock, 500)
//   ...
//   c.notify(true);                          // the oldest waiter
//
// Wake-ups may be spurious: always wait in a loop on your own condition.

#include <memory>

#include "ipc/errors.h"
#include "ipc/mutex.h"

namespace ipc {

class Conditional : public Mutex {
public:
    Conditional();
    ~Conditional();

    // Releases `lock` (a Lock on this object), waits until notified and takes
    // the lock again. A finite `timeoutMs` that runs out throws
    // TimeoutExpiredError once the lock is held again; a wait that was
    // notified returns normally even when its time ran out meanwhile.
    void wait(Mutex::Lock& lock, unsigned timeoutMs = INFINITE);

    // Wakes the oldest waiter (onlyOne) or every waiter present.
    void notify(bool onlyOne);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ipc
