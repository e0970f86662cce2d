#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "ipc/conditional.h"
#include "ipc/thread.h"

namespace {

TEST(ThreadTest, SmokeStartJoin) {
    std::atomic<int> ran{0};
    ipc::Thread t = ipc::Thread::start(ipc::makeRunnable([&] { ++ran; }));
    t.join();
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
