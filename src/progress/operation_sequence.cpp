#include "progress/operation_sequence.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>

namespace progress {

void ProgressUpdaterRunnable::run(ipc::Timer& timer) {
    if (progress_.getCurrentChunkId() == chunkId_) {
        progress_.set(stopwatch_.elapsed());
    } else {
        timer.stop();
    }
}

OperationSequence::OperationSequence(ipc::SharedMemoryUnsafe& mailbox, const ChunkList& chunks,
                                     ProgressUpdater* target, unsigned timerPeriodMs, unsigned pollIntervalMs)
    : timerPeriodMs_(timerPeriodMs),
      pollIntervalMs_(pollIntervalMs),
      mailbox_(mailbox),
      progress_(std::make_unique<ChunkedProgress>(chunks, target)) {
    for (const auto& c : chunks) order_.push_back(c.id);
}

OperationSequence::~OperationSequence() { stopTimer(); }

void OperationSequence::run() {
    while (!isDone()) {
        const OperationRecord record = OperationMailbox::read(mailbox_);
        if (record.state != Invalid && record.id != 0) {
            handle(record);
        }
        if (isDone()) break;
        ::usleep(pollIntervalMs_ * 1000);
    }
    stopTimer();
}

void OperationSequence::handle(const OperationRecord& record) {
    if (record.id == currentOperation_) {
        if (record.state == Completed || record.state == Finished) {
            stopTimer();
            if (record.state == Finished) {
                finish();
            } else if (progress_->getCurrentChunkId() == record.id) {
                completeChunk();
            }
            return;
        }
        if (currentTimer_) {
            return;  // already being timed
        }
    }
    // An unknown id or one already passed changes nothing, not even the
    // timing of the current operation.
    const auto at = std::find(order_.begin() + static_cast<std::ptrdiff_t>(reached_), order_.end(), record.id);
    if (at == order_.end()) {
        return;
    }
    reached_ = static_cast<std::size_t>(at - order_.begin()) + 1;
    stopTimer();
    if (!progress_->advanceTo(record.id)) {
        return;  // already completed
    }
    switch (record.state) {
    case Completed: completeChunk(); break;
    case Finished: finish(); break;
    case Started:
        currentOperation_ = progress_->getCurrentChunkId();
        // The old timer is gone before the new runnable replaces the one it
        // used.
        runnable_ = std::make_unique<ProgressUpdaterRunnable>(*progress_, currentOperation_);
        currentTimer_ = std::make_unique<ipc::Timer>(runnable_.get(), timerPeriodMs_);
        break;
    default: break;
    }
}

void OperationSequence::finish() {
    ipc::Mutex::Lock lock(doneLock_);
    done_ = true;
}

bool OperationSequence::isDone() const {
    ipc::Mutex::Lock lock(doneLock_);
    return done_;
}

void OperationSequence::stopTimer() {
    currentTimer_.reset();  // waits for a tick in progress
    currentOperation_ = 0;
}

void OperationSequence::completeChunk() {
    assert(!currentTimer_);
    progress_->complete();
    if (progress_->getCurrentChunkId() == 0) {
        finish();
    }
}

}  // namespace progress
