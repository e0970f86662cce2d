#include "ipc/mutex.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ipc/conditional.h"
#include "ipc/errors.h"
#include "ipc/test_seams.h"
#include "ipc/thread.h"
#include "test_util.h"

namespace {

TEST(MutexTest, TheSameThreadMayNestLocks) {
    ipc::Mutex m;
    {
        ipc::Mutex::Lock outer(m);
        ipc::Mutex::Lock inner(m);
        ipc::Mutex::Lock innermost(m);
    }
    // Every level was given back: another thread gets in.
    bool got = false;
    std::thread([&] {
        ipc::Mutex::Lock l(m);
        got = true;
    }).join();
    EXPECT_TRUE(got);
}

TEST(MutexTest, ALockKeepsOtherThreadsOutUntilItEnds) {
    ipc::Mutex m;
    ipc_test::Event tried;
    int shared = 0;
    std::thread other;
    {
        ipc::Mutex::Lock lock(m);
        other = std::thread([&] {
            tried.set();
            ipc::Mutex::Lock l(m);
            shared = shared * 10 + 2;
        });
        tried.wait();
        shared = 1;  // written before the other thread can get in
    }
    other.join();
    EXPECT_EQ(shared, 12);
}

TEST(MutexTest, UnlockLetsAnotherThreadInAndTakesTheLockBack) {
    ipc::Mutex m;
    ipc_test::Event inside;
    int shared = 0;
    ipc::Mutex::Lock lock(m);
    std::thread other;
    {
        ipc::Mutex::Unlock unlock(lock);
        other = std::thread([&] {
            ipc::Mutex::Lock l(m);
            shared = 1;
            inside.set();
        });
        inside.wait();
    }
    // The lock is ours again: a nested lock and a second release work.
    { ipc::Mutex::Lock nested(m); }
    other.join();
    EXPECT_EQ(shared, 1);
}

// An object that deletes itself, mutex included, while its own lock is held:
// the OS lock must live until the last Lock on it ends (ASan checks that no
// Lock touches the freed mutex). A Conditional is such a mutex too.
template <class M>
struct SelfDestroying {
    explicit SelfDestroying(bool& destroyed) : destroyed(destroyed) {}
    ~SelfDestroying() { destroyed = true; }
    bool& destroyed;
    M m;
    void finish(int nesting) {
        ipc::Mutex::Lock l1(m);
        if (nesting >= 2) {
            ipc::Mutex::Lock l2(m);
            if (nesting >= 3) {
                ipc::Mutex::Lock l3(m);
                delete this;
                return;
            }
            delete this;
            return;
        }
        delete this;
    }
};

class MutexDestroyedUnderLocks : public ::testing::TestWithParam<int> {};

TEST_P(MutexDestroyedUnderLocks, LocksEndWithoutTouchingFreedMemory) {
    bool mutexOwnerGone = false, conditionalOwnerGone = false;
    ipc::Thread t = ipc::Thread::start(ipc::makeRunnable([&, n = GetParam()] {
        (new SelfDestroying<ipc::Mutex>(mutexOwnerGone))->finish(n);
        (new SelfDestroying<ipc::Conditional>(conditionalOwnerGone))->finish(n);
    }));
    t.join();
    EXPECT_TRUE(mutexOwnerGone);
    EXPECT_TRUE(conditionalOwnerGone);
}

INSTANTIATE_TEST_SUITE_P(Nesting, MutexDestroyedUnderLocks, ::testing::Values(1, 2, 3));

TEST(MutexTest, TheOsMutexGoesWhenTheLockHoldingItEnds) {
    const unsigned before = ipc::test::osMutexDestroys();
    {
        auto* m = new ipc::Mutex;
        ipc::Mutex::Lock lock(*m);
        delete m;
        EXPECT_EQ(ipc::test::osMutexDestroys(), before);  // `lock` still holds it
    }
    EXPECT_EQ(ipc::test::osMutexDestroys(), before + 1);
    delete new ipc::Mutex;  // nobody holds it: it goes at once
    EXPECT_EQ(ipc::test::osMutexDestroys(), before + 2);
}

TEST(MutexTest, MutexDestroyedWhileAnEnclosingLockIsReleasedInside) {
    // Outer lock held, inner lock temporarily released, mutex destroyed:
    // the inner lock joins the orphans when it is taken back, and the OS
    // mutex lives until the outer lock ends.
    const unsigned before = ipc::test::osMutexDestroys();
    auto* m = new ipc::Mutex;
    {
        ipc::Mutex::Lock outer(*m);
        {
            ipc::Mutex::Lock inner(*m);
            {
                ipc::Mutex::Unlock unlock(inner);
                delete m;
            }
            EXPECT_EQ(ipc::test::osMutexDestroys(), before);
        }
        EXPECT_EQ(ipc::test::osMutexDestroys(), before);
    }
    EXPECT_EQ(ipc::test::osMutexDestroys(), before + 1);
}

}  // namespace
