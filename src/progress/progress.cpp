#include "progress/progress.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/errors.h"

namespace progress {

void setChunk(std::int32_t durationMs, ChunkList& list, std::int32_t id) {
    if (id == 0) {
        KDS_THROW(std::logic_error, "chunk id 0");
    }
    const auto it = std::find_if(list.begin(), list.end(), [id](const Chunk& c) { return c.id == id; });
    if (it != list.end()) {
        if (durationMs != 0) {
            it->durationMs = durationMs;
        } else {
            list.erase(it);
        }
    } else if (durationMs != 0) {
        list.push_back({id, durationMs});
    }
}

ChunkedProgress::ChunkedProgress(const ChunkList& chunks, ProgressUpdater* target)
    : chunks_(chunks), target_(target), targetMax_(target->getMax()) {
    for (const auto& c : chunks_) total_ += static_cast<std::uint32_t>(std::max(c.durationMs, 0));
    currentDuration_ = chunks_.empty() ? 0 : static_cast<std::uint32_t>(std::max(chunks_.front().durationMs, 0));
}

void ChunkedProgress::set(std::uint32_t value) {
    if (chunks_.empty()) {
        return;
    }
    if (value < currentDuration_) {
        if (value != position_) {
            position_ = value;
            report();
        }
    } else {
        complete();
    }
}

void ChunkedProgress::complete() {
    if (chunks_.empty()) {
        return;
    }
    const std::uint32_t duration = currentDuration_;
    chunks_.erase(chunks_.begin());
    position_ = duration;
    report();
    done_ += duration;
    position_ = 0;
    currentDuration_ = chunks_.empty() ? 0 : static_cast<std::uint32_t>(std::max(chunks_.front().durationMs, 0));
}

bool ChunkedProgress::advanceTo(std::int32_t id) {
    const auto it = std::find_if(chunks_.begin(), chunks_.end(), [id](const Chunk& c) { return c.id == id; });
    if (it == chunks_.end()) {
        return false;
    }
    for (auto n = it - chunks_.begin(); n > 0; --n) complete();
    return true;
}

void ChunkedProgress::report() {
    const std::uint64_t v = done_ + position_;
    if (v == total_) {
        target_->complete();
        return;
    }
    const double scaled = static_cast<double>(v) / static_cast<double>(total_) * targetMax_;
    target_->set(static_cast<std::uint32_t>(std::floor(scaled + 0.5)));
}

}  // namespace progress
