#include "ipc/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/logger.h"
#include "ipc/errors.h"
#include "ipc/test_seams.h"
#include "test_util.h"

namespace {

// A runnable that counts its runs and its destruction.
class Probe : public ipc::Runnable {
public:
    Probe(ipc_test::Counter& runs, ipc_test::Counter& deaths) : runs_(runs), deaths_(deaths) {}
    ~Probe() override { deaths_.increment(); }
    void run() override { runs_.increment(); }

private:
    ipc_test::Counter& runs_;
    ipc_test::Counter& deaths_;
};

TEST(ThreadTest, NullRunnableStartsNothingAndJoinsAtOnce) {
    const ipc::Thread t = ipc::Thread::start(nullptr, true);
    EXPECT_EQ(t.getId(), ipc::Thread::kNoThread);
    EXPECT_EQ(t.getId(), 0xFFFFFFFFu);
    t.join();
}

TEST(ThreadTest, IdsAreNeverReusedAndNameTheRunningThread) {
    const std::uint32_t self = ipc::Thread::getCurrent().getId();
    EXPECT_NE(self, 0u);
    EXPECT_NE(self, ipc::Thread::kNoThread);
    EXPECT_EQ(ipc::Thread::getCurrent().getId(), self);

    std::set<std::uint32_t> seen{self};
    for (int i = 0; i < 50; ++i) {
        std::uint32_t inside = 0;
        const ipc::Thread t = ipc::Thread::start(
            ipc::makeRunnable([&] { inside = ipc::Thread::getCurrent().getId(); }));
        t.join();
        EXPECT_EQ(inside, t.getId());
        EXPECT_TRUE(seen.insert(t.getId()).second) << "id " << t.getId() << " reused";
    }
}

TEST(ThreadTest, OwnedRunnableIsDeletedOnceItHasRun) {
    ipc_test::Counter runs, deaths;
    const ipc::Thread t = ipc::Thread::start(new Probe(runs, deaths), true);
    t.join();
    EXPECT_EQ(runs.value(), 1);
    EXPECT_EQ(deaths.value(), 1);
    t.join();  // already ended: returns at once
}

TEST(ThreadTest, UnownedRunnableIsLeftToTheCaller) {
    ipc_test::Counter runs, deaths;
    {
        Probe probe(runs, deaths);
        ipc::Thread::start(&probe, false).join();
        EXPECT_EQ(runs.value(), 1);
        EXPECT_EQ(deaths.value(), 0);
    }
    EXPECT_EQ(deaths.value(), 1);
}

TEST(ThreadTest, JoinWaitsForTheEnd) {
    ipc_test::Event go;
    bool finished = false;
    const ipc::Thread t = ipc::Thread::start(ipc::makeRunnable([&] {
        go.wait();
        finished = true;
    }));
    std::thread releaser([&] { go.set(); });
    t.join();
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST(ThreadTest, ForeignThreadsCanBeJoinedByIdToo) {
    ipc_test::Event haveId, go;
    std::uint32_t id = 0;
    std::thread other([&] {
        id = ipc::Thread::getCurrent().getId();
        haveId.set();
        go.wait();
    });
    haveId.wait();
    go.set();
    ipc::Thread(id).join();
    other.join();
    EXPECT_NE(id, ipc::Thread::getCurrent().getId());
}

TEST(ThreadTest, FailedStartThrowsAndDeletesAnOwnedRunnable) {
    ipc_test::Counter runs, deaths;
    ipc::test::failThreadStarts(1);
    EXPECT_THROW(ipc::Thread::start(new Probe(runs, deaths), true), ipc::PlatformError);
    EXPECT_EQ(runs.value(), 0);
    EXPECT_EQ(deaths.value(), 1);
    // The next start works again.
    ipc::Thread::start(new Probe(runs, deaths), true).join();
    EXPECT_EQ(runs.value(), 1);
}

TEST(ThreadTest, JoiningItselfIsRefused) {
    EXPECT_THROW(ipc::Thread::getCurrent().join(), std::logic_error);
}

class ThreadLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Logger::instance().path();
        file_ = ::testing::TempDir() + "ipc-thread-" + std::to_string(getpid()) + ".log";
        std::filesystem::remove(file_);
        Logger::instance().setPath(file_);
    }
    void TearDown() override {
        Logger::instance().setPath(saved_);
        std::filesystem::remove(file_);
    }
    std::string logText() {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string saved_;
    std::string file_;
};

TEST_F(ThreadLogTest, AnExceptionEndsOnlyItsThreadAndIsLogged) {
    ipc_test::Counter runs, deaths;
    struct Thrower : Probe {
        using Probe::Probe;
        void run() override {
            Probe::run();
            throw std::runtime_error("disk on fire");
        }
    };
    ipc::Thread::start(new Thrower(runs, deaths), true).join();
    ipc::Thread::start(ipc::makeRunnable([] { throw 42; })).join();
    EXPECT_EQ(runs.value(), 1);
    EXPECT_EQ(deaths.value(), 1);  // deleted although its run() threw
    const std::string log = logText();
    // Both records name the thread function as their location.
    for (const char* message :
         {"Exception with message 'disk on fire' caught", "Unknown exception caught"}) {
        const std::regex record(std::string(R"(\(ipc::ThreadFunction\)\]\r?\n\tERROR: )") +
                                message);
        EXPECT_TRUE(std::regex_search(log, record)) << message << "\n" << log;
    }
}

}  // namespace
