#pragma once
// A private, sealed in-memory copy of a file: once made, neither this
// process nor anyone else can change its bytes, so what was checked is what
// gets used. It exists for code that must load exactly the library it
// verified: check bytes(), then load loadPath(). It refuses links, files
// that are not regular, and files larger than the caller's bound.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class SealedFile {
public:
    // Copies `path` (a Windows path on the machine or an absolute host
    // path). Throws KdsError<SysError> naming the path on any failure.
    static SealedFile copyOf(const std::string& path, std::size_t maxBytes);

    SealedFile(SealedFile&& other) noexcept;
    SealedFile& operator=(SealedFile&& other) noexcept;
    SealedFile(const SealedFile&) = delete;
    SealedFile& operator=(const SealedFile&) = delete;
    ~SealedFile();

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    // A path naming this very copy while the object lives, for a loader.
    std::string loadPath() const;
    const std::string& sourcePath() const noexcept { return source_; }

private:
    SealedFile() = default;
    void release() noexcept;

    std::string source_;
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};
