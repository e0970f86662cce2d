#pragma once
// Hooks for tests that must reach failure paths and races on demand.
// Production code never sets them.

#include <functional>

namespace ipc::test {

// The next `count` thread starts fail as if the system had refused them.
void failThreadStarts(unsigned count);

// Called by a timed Conditional::wait whose time ran out, on the waiting
// thread, before the wait takes itself off the waiter list; no lock is held
// while it runs. Null clears it.
void setWaitTimedOutHook(std::function<void()> hook);

// How many OS mutexes the calling thread has destroyed so far.
unsigned osMutexDestroys() noexcept;

}  // namespace ipc::test
