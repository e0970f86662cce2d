#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "progress/operation_mailbox.h"
#include "progress/operation_sequence.h"
#include "progress/progress.h"
#include "progress/progress_controller.h"

using namespace progress;

namespace {

// Records what a progress reports, out of 1000.
class Recorder : public ProgressUpdater {
public:
    std::uint32_t get() const override { return values.empty() ? 0 : values.back(); }
    std::uint32_t getMax() const override { return 1000; }
    void set(std::uint32_t v) override { values.push_back(v); }
    void complete() override { values.push_back(kComplete); }
    static constexpr std::uint32_t kComplete = 0xFFFFFFFF;
    std::vector<std::uint32_t> values;
};

TEST(Chunks, SetChunkAddsChangesAndRemoves) {
    ChunkList list;
    setChunk(5, list, 1);
    setChunk(7, list, 2);
    setChunk(9, list, 1);   // changes
    setChunk(0, list, 3);   // nothing to remove
    EXPECT_EQ(list, (ChunkList{{1, 9}, {2, 7}}));
    setChunk(0, list, 1);
    EXPECT_EQ(list, (ChunkList{{2, 7}}));
    EXPECT_THROW(setChunk(1, list, 0), std::logic_error);
    const ChunkList table = operationTable();
    ASSERT_EQ(table.size(), 7u);
    EXPECT_EQ(table.front(), (Chunk{1, 20000}));
    EXPECT_EQ(table.back(), (Chunk{7, 5000}));
}

TEST(Chunks, TimelinesOfTheOperationTable) {
    struct Step {
        enum { Set, Complete, Advance } kind;
        std::uint32_t arg;
        std::vector<std::uint32_t> reported;
    };
    const auto C = Recorder::kComplete;
    struct Timeline {
        const char* what;
        std::vector<Step> steps;
    } timelines[] = {
        {"time fills the first chunk",
         {{Step::Set, 10000, {74}}, {Step::Set, 10000, {}}, {Step::Set, 19999, {148}}}},
        {"an estimate that runs out completes its chunk and waits there",
         {{Step::Set, 25000, {148}}, {Step::Set, 3000, {170}}}},
        {"operation 3 first completes 1 and 2 at once",
         {{Step::Advance, 3, {148, 222}}, {Step::Set, 15000, {333}}}},
        {"an operation already passed changes nothing",
         {{Step::Advance, 3, {148, 222}}, {Step::Advance, 2, {}}}},
        {"the last completion completes the target",
         {{Step::Advance, 7, {148, 222, 444, 741, 889, 963}}, {Step::Complete, 0, {C}},
          {Step::Complete, 0, {}}, {Step::Set, 5, {}}}},
    };
    for (const auto& t : timelines) {
        Recorder target;
        ChunkedProgress progress(operationTable(), &target);
        for (const auto& s : t.steps) {
            target.values.clear();
            switch (s.kind) {
            case Step::Set: progress.set(s.arg); break;
            case Step::Complete: progress.complete(); break;
            case Step::Advance: progress.advanceTo(static_cast<std::int32_t>(s.arg)); break;
            }
            EXPECT_EQ(target.values, s.reported) << t.what << ", step " << (&s - t.steps.data());
        }
    }
}

// A recorder the timer's thread may report to while the test reads it.
class SharedRecorder : public ProgressUpdater {
public:
    std::uint32_t get() const override { return 0; }
    std::uint32_t getMax() const override { return 1000; }
    void set(std::uint32_t v) override {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(v);
    }
    void complete() override { set(Recorder::kComplete); }
    std::vector<std::uint32_t> values() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> values_;
};

TEST(Sequence, RecordsMoveTheModelOnlyForward) {
    auto mailbox = ipc::SharedMemoryUnsafe::create("sequence-test", kRecordSize);
    SharedRecorder target;
    // Long ticks: only the first tick, at once, can report time in chunk 3,
    // which keeps the bar between 222 and 444.
    OperationSequence sequence(*mailbox, operationTable(), &target, 60000);
    sequence.handle({3, Started});
    auto values = target.values();
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values[0], 148u);
    EXPECT_EQ(values[1], 222u);
    EXPECT_EQ(sequence.currentOperation(), 3);
    sequence.handle({3, Started});  // read again at the next poll
    sequence.handle({2, Started});
    sequence.handle({99, Started});
    EXPECT_EQ(sequence.currentOperation(), 3) << "still timing operation 3";
    sequence.handle({3, Completed});
    values = target.values();
    for (std::size_t i = 2; i + 1 < values.size(); ++i) {
        EXPECT_TRUE(values[i] >= 222u && values[i] < 444u) << values[i];
    }
    EXPECT_EQ(values.back(), 444u);
    EXPECT_FALSE(sequence.isDone());
    sequence.handle({5, Finished});
    EXPECT_TRUE(sequence.isDone());
}

// A page that records percentages and lets a test wait for one.
class Page : public ProgressPage {
public:
    void setProgress(double percent) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (throwOnSet) throw std::runtime_error("page gone");
        values.push_back(percent);
        changed.notify_all();
    }
    bool waitFor(double percent) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return !values.empty() && values.back() >= percent;
        });
    }
    std::vector<double> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> values;
    bool throwOnSet = false;
};

// The operation table at a hundredth of its durations.
ChunkList quickTable() {
    ChunkList list = operationTable();
    for (auto& c : list) c.durationMs /= 100;
    return list;
}

TEST(Controller, BarFollowsPostedOperationsAndWaitsAtAnEstimatesEnd) {
    Page page;
    ProgressController controller(&page, quickTable(), 5, 5);
    controller.start();
    ClientOperation client;
    client.post(1);
    ASSERT_TRUE(page.waitFor(14.8));
    // Operation 1 outlived its estimate: the bar stays at the end of its
    // share until operation 2 is reported.
    for (double v : page.snapshot()) EXPECT_LE(v, 14.8);
    client.post(2);
    ASSERT_TRUE(page.waitFor(15.0));
    client.post({2, Finished});
    controller.stop();
    const auto values = page.snapshot();
    for (std::size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]) << "never backwards";
    EXPECT_EQ(OperationMailbox::read(*ipc::SharedMemoryUnsafe::open(kMailboxName, kRecordSize)).id, 0)
        << "stop clears the mailbox";
}

TEST(Controller, StopsWhateverTheStateOfTheSequence) {
    {
        Page page;
        ProgressController controller(&page, quickTable(), 5, 5);
        controller.start();
        controller.stop();  // possibly before the sequence started
        controller.stop();  // and again: nothing left to do
    }
    {
        Page page;
        ProgressController controller(&page, quickTable(), 5, 5);
        controller.stop();  // never started
    }
    {
        // A page that fails ends the sequence on the controller's thread;
        // stopping must not wait for it.
        Page page;
        page.throwOnSet = true;
        ProgressController controller(&page, quickTable(), 5, 5);
        controller.start();
        ClientOperation().post(3);
        controller.stop();
    }
    {
        // Destroyed while operations are timed and the page still draws.
        Page page;
        auto controller = std::make_unique<ProgressController>(&page, quickTable(), 5, 5);
        controller->start();
        ClientOperation().post(4);
        ASSERT_TRUE(page.waitFor(45.0));
        controller.reset();
        const auto count = page.snapshot().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(page.snapshot().size(), count) << "no page call after the controller is gone";
    }
}

TEST(Controller, StopOnlyFromItsCreatingThread) {
    Page page;
    ProgressController controller(&page, quickTable(), 5, 5);
    controller.start();
    std::thread other([&] { EXPECT_THROW(controller.stop(), std::logic_error); });
    other.join();
    controller.stop();
}

}  // namespace
