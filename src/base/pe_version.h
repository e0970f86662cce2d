#pragma once
// The fixed version information of a PE32 or PE32+ image, read with every
// offset and size checked against the file: a truncated or malformed file
// gives an error, never a read outside it.

#include <cstdint>
#include <string>
#include <vector>

namespace pe {

// Random access to the image's bytes.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly n bytes at `offset`; false when they are not there.
    virtual bool read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

struct FixedVersion {
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
};

enum class Status {
    Ok,
    BadFormat,      // not a PE image, or one whose structures do not hold
    NoVersion,      // no version resource
    NoFixedInfo,    // a version resource without its fixed part
};

// `why` names the structure that failed, for messages. As the system's
// loader does, the version resource is the one with id 1, in the neutral
// language, else the first of `languages` present (Windows language ids; a
// bare primary language matches its sublanguages), else US English, else
// the first language there is.
Status readFixedVersion(const Source& source, FixedVersion* out, std::string* why,
                        const std::vector<unsigned>& languages = {});

// A Source over a host file, read with pread.
class FileSource : public Source {
public:
    explicit FileSource(int fd);
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    int fd_;
    std::uint64_t size_ = 0;
};

}  // namespace pe
