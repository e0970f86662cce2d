#pragma once
// Drives the progress page from the installation's reported operations: a
// thread of its own runs the operation sequence over the mailbox and the
// page gets the overall percentage. The page is reached only through the
// small interface below, which the user interface implements.

#include <cstdint>
#include <memory>

#include "ipc/conditional.h"
#include "ipc/shared_memory.h"
#include "ipc/thread.h"
#include "progress/operation_sequence.h"
#include "progress/progress.h"

namespace progress {

class ProgressPage {
public:
    virtual ~ProgressPage() = default;
    // A percentage from 0 to 100.
    virtual void setProgress(double percent) = 0;
};

// The operations of an installation and their estimated durations.
ChunkList operationTable();

class ProgressController : public ipc::Runnable, public ProgressUpdater {
public:
    static constexpr std::uint32_t kMax = 1000;

    // `page` is not owned; see detachPage().
    explicit ProgressController(ProgressPage* page);
    // With other chunks and intervals, for tests.
    ProgressController(ProgressPage* page, ChunkList chunks, unsigned pollIntervalMs, unsigned timerPeriodMs);
    // Stops the thread and timer; never throws.
    ~ProgressController() override;
    ProgressController(const ProgressController&) = delete;
    ProgressController& operator=(const ProgressController&) = delete;

    // Starts run() on a thread of its own.
    void start();
    void run() override;
    // Ends the sequence and joins the thread; only from the constructing
    // thread. Returns at once when the thread never started.
    void stop();
    // No page call happens after this returns.
    void detachPage();
    // Whether the sequence ran to its end (every operation complete, or
    // Finished posted).
    bool isFinished() const;

    std::uint32_t get() const override;
    std::uint32_t getMax() const override { return kMax; }
    void set(std::uint32_t value) override;
    // The page keeps the last percentage it was given.
    void complete() override {}

private:
    enum State { Running = 0, Finished = 2, Stopped = 3 };

    std::uint32_t ctorThread_;
    std::unique_ptr<ipc::SharedMemoryUnsafe> mailbox_;
    ipc::Thread thread_;
    ChunkList chunks_;
    unsigned pollIntervalMs_;
    unsigned timerPeriodMs_;
    mutable ipc::Conditional cond_;  // guards currentSequence_ and state_
    OperationSequence* currentSequence_ = nullptr;
    int state_ = Running;
    mutable ipc::Mutex pageLock_;  // guards page_ and current_
    std::uint32_t current_ = 0;
    ProgressPage* page_;
};

}  // namespace progress
