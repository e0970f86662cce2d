#include "progress/operation_mailbox.h"

#include <cstring>
#include <stdexcept>

#include "base/errors.h"

namespace progress {

namespace {

void putLe(std::uint8_t* at, std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::int32_t getLe(const std::uint8_t* at) {
    std::uint32_t u = 0;
    for (int i = 3; i >= 0; --i) u = (u << 8) | at[i];
    return static_cast<std::int32_t>(u);
}

}  // namespace

OperationRecord OperationMailbox::read(ipc::SharedMemoryUnsafe& memory) {
    ipc::SharedMemoryUnsafe::Snapshot snapshot(memory);
    std::uint8_t bytes[kRecordSize];
    std::memcpy(bytes, snapshot.getData(), kRecordSize);
    return {getLe(bytes), getLe(bytes + 4)};
}

void OperationMailbox::write(ipc::SharedMemoryUnsafe& memory, const OperationRecord& record) {
    std::uint8_t bytes[kRecordSize];
    putLe(bytes, record.id);
    putLe(bytes + 4, record.state);
    ipc::SharedMemoryUnsafe::Snapshot snapshot(memory);
    std::memcpy(snapshot.getData(), bytes, kRecordSize);
    snapshot.flush();
}

void OperationMailbox::post(ipc::SharedMemoryUnsafe& memory, std::int32_t id) {
    if (id == 0) {
        KDS_THROW(std::invalid_argument, "operation id 0");
    }
    write(memory, {id, Started});
}

ClientOperation::ClientOperation(const std::string& name) {
    try {
        view_ = ipc::SharedMemoryUnsafe::open(name, kRecordSize);
    } catch (const ipc::PlatformError&) {
        created_ = ipc::SharedMemoryUnsafe::create(name, kRecordSize);
        view_ = ipc::SharedMemoryUnsafe::open(name, kRecordSize);
    }
}

}  // namespace progress
