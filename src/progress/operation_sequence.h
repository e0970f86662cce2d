#pragma once
// One run of the progress model over the mailbox: polls the record the
// installation's processes post, moves the chunked progress to the reported
// operation and times it with a timer until the next report.

#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/mutex.h"
#include "ipc/shared_memory.h"
#include "ipc/timer.h"
#include "progress/operation_mailbox.h"
#include "progress/progress.h"

namespace progress {

// Fills one chunk with the time since it was made, on each timer tick;
// stops its timer once the chunk is no longer current.
class ProgressUpdaterRunnable : public ipc::Timer::Runnable {
public:
    ProgressUpdaterRunnable(ChunkedProgress& progress, std::int32_t chunkId)
        : progress_(progress), chunkId_(chunkId) {}
    void run(ipc::Timer& timer) override;

private:
    ChunkedProgress& progress_;
    std::int32_t chunkId_;
    HighResolutionTimer stopwatch_;
};

class OperationSequence {
public:
    OperationSequence(ipc::SharedMemoryUnsafe& mailbox, const ChunkList& chunks, ProgressUpdater* target,
                      unsigned timerPeriodMs = 100, unsigned pollIntervalMs = 100);
    ~OperationSequence();
    OperationSequence(const OperationSequence&) = delete;
    OperationSequence& operator=(const OperationSequence&) = delete;

    // Polls until the sequence is done (every chunk complete, Finished
    // posted, or finish() called), then stops the timer.
    void run();
    // Applies one record; the same record arriving again changes nothing.
    void handle(const OperationRecord& record);
    // Ends run() at its next poll; from any thread.
    void finish();
    bool isDone() const;

    std::int32_t currentOperation() const { return currentOperation_; }

private:
    void stopTimer();
    void completeChunk();

    unsigned timerPeriodMs_;
    unsigned pollIntervalMs_;
    ipc::SharedMemoryUnsafe& mailbox_;
    std::unique_ptr<ChunkedProgress> progress_;
    // The chunk ids in order, and how many of them this thread has reached:
    // known here without reading the chunks, which the timer's thread may be
    // changing while it runs.
    std::vector<std::int32_t> order_;
    std::size_t reached_ = 0;
    std::unique_ptr<ProgressUpdaterRunnable> runnable_;
    std::unique_ptr<ipc::Timer> currentTimer_;
    std::int32_t currentOperation_ = 0;
    mutable ipc::Mutex doneLock_;
    bool done_ = false;
};

}  // namespace progress
