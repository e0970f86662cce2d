#pragma once
// Named shared memory for small fixed-size records exchanged between
// processes of one machine. There is no locking: every typed read or write
// copies the whole record, and the record must tolerate a torn copy.
//
// The memory lives while any holder keeps it open and is gone after the last
// close; memory left behind by a killed process is never handed out again.
//
//   auto box = ipc::SharedMemory<Record>::create("KdsOperationSequenceSharedMemory");
//   box.write(record);                       // another process: ...::open(name).read()

#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "ipc/errors.h"

namespace ipc {

class SharedMemoryUnsafe {
public:
    enum class Mode {
        Create,  // create, or join the memory of that name when it exists
        Open,    // join existing memory; PlatformError when there is none
    };

    static constexpr std::size_t kMaxNameLength = 260;
    static constexpr std::size_t kMaxSize = 1u << 20;

    // `name` must be 1 to kMaxNameLength characters and `size` 1 to kMaxSize
    // bytes (std::invalid_argument otherwise). Memory that exists already must
    // be at least `size` bytes. System failures throw PlatformError.
    SharedMemoryUnsafe(std::string name, std::size_t size, Mode mode);
    ~SharedMemoryUnsafe();
    SharedMemoryUnsafe(const SharedMemoryUnsafe&) = delete;
    SharedMemoryUnsafe& operator=(const SharedMemoryUnsafe&) = delete;

    static std::unique_ptr<SharedMemoryUnsafe> create(const std::string& name, std::size_t size) {
        return std::make_unique<SharedMemoryUnsafe>(name, size, Mode::Create);
    }
    static std::unique_ptr<SharedMemoryUnsafe> open(const std::string& name, std::size_t size) {
        return std::make_unique<SharedMemoryUnsafe>(name, size, Mode::Open);
    }

    std::size_t getSize() const noexcept { return size_; }
    const std::string& getName() const noexcept { return name_; }
    // The name the system knows the memory by: scoped to this machine and
    // bounded in length whatever `name` is.
    const std::string& getSystemName() const noexcept { return systemName_; }

    // A mapping of the whole memory for the life of the snapshot.
    class Snapshot {
    public:
        explicit Snapshot(SharedMemoryUnsafe& memory);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        void* getData() const noexcept { return data_; }
        std::size_t getSize() const noexcept { return size_; }
        void flush();

    private:
        void* view_;
        void* data_;
        std::size_t size_;
    };

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::size_t size_;
    std::string name_;
    std::string systemName_;
};

// A fresh name in GUID text form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string newSharedMemoryName();

// One record of type T in named shared memory.
template <class T>
class SharedMemory {
    static_assert(std::is_trivially_copyable_v<T>, "records are copied byte by byte");

public:
    static SharedMemory create(const std::string& name) {
        return SharedMemory(SharedMemoryUnsafe::create(name, sizeof(T)));
    }
    // Under a new, unique name (see getName()).
    static SharedMemory create() { return create(newSharedMemoryName()); }
    static SharedMemory open(const std::string& name) {
        return SharedMemory(SharedMemoryUnsafe::open(name, sizeof(T)));
    }

    const std::string& getName() const noexcept { return impl_->getName(); }

    T read() const {
        SharedMemoryUnsafe& impl = *impl_;
        SharedMemoryUnsafe::Snapshot snapshot(impl);
        T buffer{};
        assert(sizeof(buffer) == impl.getSize());
        std::memcpy(static_cast<void*>(&buffer), snapshot.getData(), sizeof(buffer));
        return buffer;
    }

    void write(const T& value) {
        SharedMemoryUnsafe::Snapshot snapshot(*impl_);
        std::memcpy(snapshot.getData(), static_cast<const void*>(&value), sizeof(T));
        snapshot.flush();
    }

private:
    explicit SharedMemory(std::unique_ptr<SharedMemoryUnsafe> impl) : impl_(std::move(impl)) {}

    std::unique_ptr<SharedMemoryUnsafe> impl_;
};

}  // namespace ipc
