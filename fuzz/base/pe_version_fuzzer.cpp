// Reads the fixed version information of arbitrary bytes as a PE image:
// any outcome is fine except a read outside the buffer or a crash.
#include <cstdint>
#include <cstring>

#include "base/pe_version.h"

namespace {

class MemorySource : public pe::Source {
public:
    MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override {
        if (offset > size_ || n > size_ - offset) {
            return false;
        }
        std::memcpy(out, data_ + offset, n);
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemorySource source(data, size);
    pe::FixedVersion version;
    std::string why;
    const pe::Status status = pe::readFixedVersion(source, &version, &why);
    if (status != pe::Status::Ok && why.empty()) {
        __builtin_trap();  // every refusal must say what failed
    }
    return 0;
}
