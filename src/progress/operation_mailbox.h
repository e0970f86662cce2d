#pragma once
// The mailbox through which the processes of an installation report which
// operation has started: one 8-byte record {id, state} in named shared
// memory, little-endian, replaced whole by each post and read whole by each
// poll.

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/shared_memory.h"

namespace progress {

inline constexpr const char* kMailboxName = "KdsOperationSequenceSharedMemory";
inline constexpr std::size_t kRecordSize = 8;

enum OperationState : std::int32_t { Invalid = 0, Started = 1, Completed = 2, Finished = 3 };

struct OperationRecord {
    std::int32_t id = 0;
    std::int32_t state = Invalid;
};

// Reads or writes the record of an open mailbox.
class OperationMailbox {
public:
    static OperationRecord read(ipc::SharedMemoryUnsafe& memory);
    static void write(ipc::SharedMemoryUnsafe& memory, const OperationRecord& record);
    // {id, Started}; an id of 0 throws std::invalid_argument.
    static void post(ipc::SharedMemoryUnsafe& memory, std::int32_t id);
};

// A poster's view of a mailbox: opened when it exists, otherwise created
// and kept by this object for as long as it lives.
class ClientOperation {
public:
    explicit ClientOperation(const std::string& name = kMailboxName);
    void post(std::int32_t id) { OperationMailbox::post(*view_, id); }
    void post(const OperationRecord& record) { OperationMailbox::write(*view_, record); }

private:
    std::unique_ptr<ipc::SharedMemoryUnsafe> created_;
    std::unique_ptr<ipc::SharedMemoryUnsafe> view_;
};

}  // namespace progress
