#include "progress/progress_controller.h"

#include <algorithm>
#include <stdexcept>

#include "base/errors.h"
#include "base/logger.h"

namespace progress {

ChunkList operationTable() {
    ChunkList list;
    const std::int32_t seconds[] = {20, 10, 30, 40, 20, 10, 5};
    for (std::int32_t id = 1; id <= 7; ++id) setChunk(seconds[id - 1] * 1000, list, id);
    return list;
}

ProgressController::ProgressController(ProgressPage* page)
    : ProgressController(page, operationTable(), 100, 100) {}

ProgressController::ProgressController(ProgressPage* page, ChunkList chunks, unsigned pollIntervalMs,
                                       unsigned timerPeriodMs)
    : ctorThread_(ipc::Thread::getCurrent().getId()),
      mailbox_(ipc::SharedMemoryUnsafe::create(kMailboxName, kRecordSize)),
      chunks_(std::move(chunks)),
      pollIntervalMs_(pollIntervalMs),
      timerPeriodMs_(timerPeriodMs),
      page_(page) {}

ProgressController::~ProgressController() {
    try {
        stop();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
    }
    detachPage();
}

void ProgressController::start() { thread_ = ipc::Thread::start(this, false); }

void ProgressController::run() {
    // Marks the sequence over on every way out, so stop() never waits for a
    // sequence that will not come.
    struct End {
        ProgressController& c;
        ~End() {
            ipc::Mutex::Lock lock(c.cond_);
            c.currentSequence_ = nullptr;
            if (c.state_ == Running) c.state_ = Finished;
            c.cond_.notify(false);
        }
    };
    try {
        OperationSequence sequence(*mailbox_, chunks_, this, timerPeriodMs_, pollIntervalMs_);
        End end{*this};
        {
            ipc::Mutex::Lock lock(cond_);
            if (state_ == Stopped) return;
            currentSequence_ = &sequence;
            cond_.notify(false);
        }
        sequence.run();
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        End end{*this};
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
        End end{*this};
    }
}

void ProgressController::stop() {
    if (ipc::Thread::getCurrent().getId() != ctorThread_) {
        KDS_THROW(std::logic_error, "ProgressController::stop called outside its creating thread");
    }
    if (thread_.getId() == ipc::Thread::kNoThread) {
        return;
    }
    {
        ipc::Mutex::Lock lock(cond_);
        while (currentSequence_ == nullptr && state_ == Running) cond_.wait(lock);
        if (currentSequence_ != nullptr) {
            currentSequence_->finish();
            while (currentSequence_ != nullptr) cond_.wait(lock);
        }
    }
    OperationMailbox::write(*mailbox_, {0, Invalid});
    {
        ipc::Mutex::Lock lock(cond_);
        state_ = Stopped;
        cond_.notify(true);
    }
    thread_.join();
    thread_ = ipc::Thread();
}

bool ProgressController::isFinished() const {
    ipc::Mutex::Lock lock(cond_);
    return state_ == Finished;
}

void ProgressController::detachPage() {
    ipc::Mutex::Lock lock(pageLock_);
    page_ = nullptr;
}

std::uint32_t ProgressController::get() const {
    ipc::Mutex::Lock lock(pageLock_);
    return current_;
}

void ProgressController::set(std::uint32_t value) {
    ipc::Mutex::Lock lock(pageLock_);
    current_ = std::min(value, kMax);
    if (page_ != nullptr) {
        page_->setProgress(current_ * 100.0 / kMax);
    }
}

}  // namespace progress
