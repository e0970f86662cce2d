#include "base/pe_version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace pe {

namespace {

constexpr std::uint16_t kRtVersion = 16;
constexpr std::uint16_t kVsVersionInfo = 1;
constexpr std::uint16_t kLangEnglishUs = 0x0409;
constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxDirEntries = 4096;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// How well a language entry's name fits: 0 is best; the first entry of
// all is taken when nothing fits better.
std::size_t languageRank(std::uint32_t name, const std::vector<unsigned>& languages) {
    if ((name & 0x80000000u) != 0) return SIZE_MAX - 1;  // a named entry
    if (name == 0) return 0;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        const unsigned wanted = languages[i];
        if (name == wanted || (wanted >> 10 == 0 && (name & 0x3FF) == wanted)) return 1 + i;
    }
    if (name == kLangEnglishUs) return 1 + languages.size();
    return SIZE_MAX - 1;
}

struct Section {
    std::uint32_t va, vsize, rawSize, rawPtr;
};

class Reader {
public:
    Reader(const Source& s, std::string* why) : s_(s), why_(why) {}

    bool fail(const char* what) {
        if (why_) *why_ = what;
        return false;
    }

    bool at(std::uint64_t off, std::uint8_t* out, std::size_t n, const char* what) {
        if (off > s_.size() || n > s_.size() - off || !s_.read(off, out, n)) return fail(what);
        return true;
    }

    // The file offset of `len` bytes at `rva`, all inside one section's
    // raw data.
    bool rvaToOffset(std::uint32_t rva, std::uint32_t len, std::uint64_t* off, const char* what) {
        for (const auto& sec : sections) {
            const std::uint32_t span = std::max(sec.vsize, sec.rawSize);
            if (rva < sec.va || rva - sec.va >= span) continue;
            const std::uint64_t delta = rva - sec.va;
            if (delta + len > sec.rawSize) return fail(what);
            *off = static_cast<std::uint64_t>(sec.rawPtr) + delta;
            return true;
        }
        return fail(what);
    }

    std::vector<Section> sections;

private:
    const Source& s_;
    std::string* why_;
};

}  // namespace

Status readFixedVersion(const Source& source, FixedVersion* out, std::string* why,
                        const std::vector<unsigned>& languages) {
    Reader r(source, why);
    std::uint8_t dos[64];
    if (!r.at(0, dos, sizeof dos, "DOS header") || dos[0] != 'M' || dos[1] != 'Z') {
        if (why) *why = "DOS header";
        return Status::BadFormat;
    }
    const std::uint32_t peOff = u32(dos + 0x3C);
    std::uint8_t nt[24];
    if (!r.at(peOff, nt, sizeof nt, "PE header") || std::memcmp(nt, "PE\0\0", 4) != 0) {
        if (why) *why = "PE header";
        return Status::BadFormat;
    }
    const std::uint16_t sectionCount = u16(nt + 6);
    const std::uint16_t optSize = u16(nt + 20);
    if (sectionCount == 0 || sectionCount > kMaxSections) {
        r.fail("section count");
        return Status::BadFormat;
    }
    std::vector<std::uint8_t> opt(optSize);
    const std::uint64_t optOff = static_cast<std::uint64_t>(peOff) + 24;
    if (optSize < 2 || !r.at(optOff, opt.data(), opt.size(), "optional header")) {
        r.fail("optional header");
        return Status::BadFormat;
    }
    std::size_t countAt, dirsAt;
    switch (u16(opt.data())) {
        case 0x10B: countAt = 92; dirsAt = 96; break;    // PE32
        case 0x20B: countAt = 108; dirsAt = 112; break;  // PE32+
        default: r.fail("optional header magic"); return Status::BadFormat;
    }
    if (opt.size() < countAt + 4) {
        r.fail("optional header");
        return Status::BadFormat;
    }
    const std::uint32_t dirCount = u32(opt.data() + countAt);
    if (dirCount <= 2 || opt.size() < dirsAt + 3 * 8) {
        if (why) *why = "resource directory";
        return Status::NoVersion;
    }
    const std::uint32_t rsrcRva = u32(opt.data() + dirsAt + 16);
    const std::uint32_t rsrcSize = u32(opt.data() + dirsAt + 20);
    if (rsrcRva == 0 || rsrcSize == 0) {
        if (why) *why = "resource directory";
        return Status::NoVersion;
    }
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        std::uint8_t sh[40];
        if (!r.at(optOff + optSize + 40ull * i, sh, sizeof sh, "section table")) {
            return Status::BadFormat;
        }
        const Section sec{u32(sh + 12), u32(sh + 8), u32(sh + 16), u32(sh + 20)};
        // A section whose data the file does not hold marks a cut file.
        if (sec.rawSize != 0 &&
            static_cast<std::uint64_t>(sec.rawPtr) + sec.rawSize > source.size()) {
            r.fail("section data beyond the end of the file");
            return Status::BadFormat;
        }
        r.sections.push_back(sec);
    }

    // Walks one level of the resource tree: the entry with `id`, or, when
    // id is 0, the language entry the system's resource loader would take:
    // neutral, then the given languages in order (a bare primary language
    // matches any of its sublanguages), then US English, then the first.
    // Offsets are relative to the tree's start.
    auto entry = [&](std::uint32_t dirOff, std::uint16_t id, std::uint32_t* target,
                     bool* isDir) -> Status {
        std::uint64_t off;
        std::uint8_t dir[16];
        if (dirOff > rsrcSize - std::min<std::uint32_t>(rsrcSize, 16)) {
            r.fail("resource directory");
            return Status::BadFormat;
        }
        if (!r.rvaToOffset(rsrcRva + dirOff, 16, &off, "resource directory") ||
            !r.at(off, dir, sizeof dir, "resource directory")) {
            return Status::BadFormat;
        }
        const std::uint32_t count = static_cast<std::uint32_t>(u16(dir + 12)) + u16(dir + 14);
        if (count > kMaxDirEntries) {
            r.fail("resource directory");
            return Status::BadFormat;
        }
        std::uint32_t chosen = count;
        std::size_t chosenRank = SIZE_MAX;
        std::uint8_t chosenEntry[8] = {};
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t e[8];
            std::uint64_t eoff;
            if (!r.rvaToOffset(rsrcRva + dirOff + 16 + 8 * i, 8, &eoff, "resource entry") ||
                !r.at(eoff, e, sizeof e, "resource entry")) {
                return Status::BadFormat;
            }
            const std::uint32_t name = u32(e);
            std::size_t rank = 0;
            if (id != 0) {
                if ((name & 0x80000000u) != 0 || name != id) continue;
            } else {
                rank = languageRank(name, languages);
            }
            if (rank < chosenRank) {
                chosen = i;
                chosenRank = rank;
                std::memcpy(chosenEntry, e, sizeof e);
            }
            if (rank == 0) break;
        }
        if (chosen < count) {
            const std::uint8_t* e = chosenEntry;
            const std::uint32_t data = u32(e + 4);
            *isDir = (data & 0x80000000u) != 0;
            *target = data & 0x7FFFFFFFu;
            if (*target >= rsrcSize) {
                r.fail("resource entry");
                return Status::BadFormat;
            }
            return Status::Ok;
        }
        if (why) *why = "version resource";
        return Status::NoVersion;
    };

    std::uint32_t node = 0;
    bool isDir = true;
    for (std::uint16_t id : {kRtVersion, kVsVersionInfo, std::uint16_t{0}}) {
        if (!isDir) {
            r.fail("resource tree");
            return Status::BadFormat;
        }
        if (Status st = entry(node, id, &node, &isDir); st != Status::Ok) return st;
    }
    if (isDir) {
        r.fail("resource tree");
        return Status::BadFormat;
    }
    std::uint64_t leafOff;
    std::uint8_t leaf[16];
    if (!r.rvaToOffset(rsrcRva + node, 16, &leafOff, "resource data entry") ||
        !r.at(leafOff, leaf, sizeof leaf, "resource data entry")) {
        return Status::BadFormat;
    }
    const std::uint32_t dataRva = u32(leaf);
    const std::uint32_t dataSize = u32(leaf + 4);
    // VS_VERSIONINFO: three words, "VS_VERSION_INFO" in UTF-16 with its
    // NUL, padding to 4 bytes, then VS_FIXEDFILEINFO.
    constexpr std::uint32_t kFixedAt = 40;
    constexpr std::uint32_t kFixedSize = 52;
    std::uint64_t dataOff;
    std::uint8_t head[kFixedAt + kFixedSize];
    if (dataSize < 6 || !r.rvaToOffset(dataRva, std::min<std::uint32_t>(dataSize, sizeof head),
                                       &dataOff, "version data")) {
        r.fail("version data");
        return Status::BadFormat;
    }
    if (!r.at(dataOff, head, std::min<std::uint32_t>(dataSize, sizeof head), "version data")) {
        return Status::BadFormat;
    }
    const std::uint16_t length = u16(head);
    const std::uint16_t valueLength = u16(head + 2);
    const char16_t key[] = u"VS_VERSION_INFO";
    if (length > dataSize || dataSize < 6 + sizeof key) {
        r.fail("version data");
        return Status::BadFormat;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        if (u16(head + 6 + 2 * i) != static_cast<std::uint16_t>(key[i])) {
            r.fail("version data key");
            return Status::BadFormat;
        }
    }
    if (valueLength < kFixedSize || dataSize < kFixedAt + kFixedSize ||
        u32(head + kFixedAt) != kFixedSignature) {
        if (why) *why = "fixed version information";
        return Status::NoFixedInfo;
    }
    out->fileVersionMS = u32(head + kFixedAt + 8);
    out->fileVersionLS = u32(head + kFixedAt + 12);
    out->productVersionMS = u32(head + kFixedAt + 16);
    out->productVersionLS = u32(head + kFixedAt + 20);
    return Status::Ok;
}

FileSource::FileSource(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
}

bool FileSource::read(std::uint64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace pe
