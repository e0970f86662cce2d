#pragma once
// The estimated progress of an installation: a fixed sequence of chunks,
// each with an estimated duration. A chunk fills with the time spent in it
// and counts as done once the next one starts, so the overall value only
// ever moves forward.

#include <cstdint>
#include <vector>

namespace progress {

class Progress {
public:
    virtual ~Progress() = default;
    virtual std::uint32_t get() const = 0;
    virtual std::uint32_t getMax() const = 0;
};

class ProgressUpdater : public Progress {
public:
    virtual void increment() { set(get() + 1); }
    virtual void set(std::uint32_t value) = 0;
    virtual void complete() = 0;
};

struct Chunk {
    std::int32_t id;
    std::int32_t durationMs;
    bool operator==(const Chunk&) const = default;
};
using ChunkList = std::vector<Chunk>;

// Adds, changes (non-zero duration) or removes (0) the chunk `id`; an id of
// 0 throws std::logic_error.
void setChunk(std::int32_t durationMs, ChunkList& list, std::int32_t id);

// Progress through the chunks, reported to `target` scaled to its maximum.
// get()/getMax() are the time spent in and the length of the current chunk.
class ChunkedProgress : public ProgressUpdater {
public:
    ChunkedProgress(const ChunkList& chunks, ProgressUpdater* target);

    std::uint32_t get() const override { return position_; }
    std::uint32_t getMax() const override { return currentDuration_; }
    // Time spent in the current chunk; at or past its estimate the chunk
    // completes.
    void set(std::uint32_t value) override;
    // Completes the current chunk.
    void complete() override;

    // The current chunk's id, 0 when none is left.
    std::int32_t getCurrentChunkId() const { return chunks_.empty() ? 0 : chunks_.front().id; }
    // Completes every chunk before `id`; false (nothing changed) when `id` is
    // not among the chunks left.
    bool advanceTo(std::int32_t id);

private:
    void report();

    ChunkList chunks_;  // the chunks left; the first is current
    ProgressUpdater* target_;
    std::uint32_t targetMax_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::uint32_t currentDuration_ = 0;
    std::uint32_t position_ = 0;
};

}  // namespace progress
