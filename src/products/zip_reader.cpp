#include "products/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <stdexcept>

#include "base/errors.h"
#include "base/logger.h"
#include "ipc/mutex.h"
#include "machine/machine.h"

namespace {

// Record sizes and signatures of the zip format.
constexpr std::size_t kLocHeader = 30;
constexpr std::size_t kCenHeader = 46;
constexpr std::size_t kEndHeader = 22;
constexpr std::size_t kZip64EndLocator = 20;
constexpr std::size_t kZip64EndHeader = 56;
constexpr std::uint32_t kLocSig = 0x04034b50;
constexpr std::uint32_t kCenSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 1;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// The end record may be followed by a comment of up to 65,535 bytes.
constexpr std::int64_t kEndSearchSpan = 0xFFFF + kEndHeader;
constexpr std::int64_t kEndBlock = 128;
constexpr std::int64_t kEndStep = kEndBlock - kEndHeader;

// Central headers are read with one small read when they fit.
constexpr std::size_t kCenInitialRead = 160;
// Compressed data is inflated in pieces of this size. Small pieces cost
// more than the reads: zlib copies the output of every call into its window.
constexpr std::size_t kInflateInput = 64 * 1024;
constexpr std::int64_t kMaxStoredPiece = 0x7FFFFFFF;

std::uint16_t get16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(get16(p)) | (static_cast<std::uint32_t>(get16(p + 2)) << 16);
}
std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

class MemoryZipSource final : public ZipSource {
public:
    explicit MemoryZipSource(std::string_view bytes) : bytes_(bytes) {}
    std::int64_t length() override { return static_cast<std::int64_t>(bytes_.size()); }
    bool readAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        if (offset > bytes_.size() || size > bytes_.size() - offset) {
            return false;
        }
        std::memcpy(buffer, bytes_.data() + offset, size);
        return true;
    }

private:
    std::string bytes_;
};

// A host file, read without stream buffering: reads are positioned and
// mostly large, so a buffer would only copy twice.
class FileZipSource final : public ZipSource {
public:
    bool open(const std::filesystem::path& path) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            return false;
        }
        file_.pubsetbuf(nullptr, 0);
        return file_.open(path, std::ios::in | std::ios::binary) != nullptr;
    }
    std::int64_t length() override {
        const auto end = file_.pubseekoff(0, std::ios::end, std::ios::in);
        filePos_ = kUnknown;
        return end == std::streampos(std::streamoff(-1)) ? -1 : static_cast<std::int64_t>(end);
    }
    bool readAt(std::uint64_t offset, void* buffer, std::size_t size) override {
        return readSome(offset, buffer, size) == size;
    }

private:
    static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

    // Reads up to `size` bytes at `offset`; the count read. Back-to-back
    // reads skip the seek.
    std::size_t readSome(std::uint64_t offset, void* buffer, std::size_t size) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()) ||
            size > static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max())) {
            return 0;
        }
        if (offset != filePos_) {
            const auto target = std::streampos(static_cast<std::streamoff>(offset));
            if (file_.pubseekpos(target, std::ios::in) != target) {
                filePos_ = kUnknown;
                return 0;
            }
        }
        const std::streamsize got = file_.sgetn(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
        filePos_ = got >= 0 ? offset + static_cast<std::uint64_t>(got) : kUnknown;
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

    std::filebuf file_;
    std::uint64_t filePos_ = kUnknown;
};

}  // namespace

std::unique_ptr<ZipSource> makeMemoryZipSource(std::string_view bytes) {
    return std::make_unique<MemoryZipSource>(bytes);
}

struct ZipCell {
    std::uint32_t hash;
    std::int32_t next;     // next cell of the bucket, -1 ends the chain
    std::uint64_t cenpos;  // file position of the central header
};

struct ZipArchive {
    std::string path;
    bool shareable = false;
    std::unique_ptr<ZipSource> source;
    std::uint64_t length = 0;
    std::uint32_t refs = 1;  // guarded by the list lock

    std::uint64_t locBase = 0;  // local header offsets are relative to it
    std::uint64_t cenStart = 0;
    std::uint64_t cenEnd = 0;
    std::vector<ZipCell> cells;
    std::vector<std::int32_t> buckets;
    std::int32_t total = 0;
    std::string comment;

    ipc::Mutex lock;  // the index walk, the cache, reads and the message
    std::string lastMessage;
    ZipEntryPtr cache;
};

namespace {

// Guards the list and the reference counts; made on first use. Null when
// it cannot be made.
ipc::Mutex* listLock() noexcept {
    try {
        static auto* lock = new ipc::Mutex;
        return lock;
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        return nullptr;
    }
}

// Newest first, as lookups usually want the archive opened last.
std::list<std::unique_ptr<ZipArchive>>& openArchives() {
    static auto* archives = new std::list<std::unique_ptr<ZipArchive>>;
    return *archives;
}

std::uint32_t nameHash(const char* name, std::size_t length, std::uint32_t h = 0) {
    for (std::size_t i = 0; i < length; ++i) {
        h = 31 * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(name[i])));
    }
    return h;
}

bool readAt(ZipArchive* zip, std::uint64_t offset, void* buffer, std::size_t size) {
    return zip->source->readAt(offset, buffer, size);
}

// Finds the end of central directory record; fills `end` and `endpos`.
bool findEnd(ZipArchive* zip, unsigned char (&end)[kEndHeader], std::uint64_t& endpos) {
    const auto len = static_cast<std::int64_t>(zip->length);
    const std::int64_t lowest = std::max<std::int64_t>(0, len - kEndSearchSpan);
    unsigned char block[kEndBlock];
    for (std::int64_t off = len - kEndBlock; off + kEndStep >= lowest; off -= kEndStep) {
        const std::int64_t from = std::max<std::int64_t>(off, 0);
        const std::size_t skip = static_cast<std::size_t>(from - off);
        std::memset(block, 0, skip);
        if (!readAt(zip, static_cast<std::uint64_t>(from), block + skip, kEndBlock - skip)) {
            return false;
        }
        for (std::int64_t i = kEndStep; i >= 0; --i) {
            const std::int64_t pos = off + i;
            if (pos < lowest) {
                break;
            }
            const unsigned char* p = block + i;
            if (get32(p) != kEndSig) {
                continue;
            }
            bool accepted = pos + static_cast<std::int64_t>(kEndHeader) + get16(p + 20) == len;
            if (!accepted) {
                // Bytes after the record: accept it when the directory and
                // the first local header are where it says.
                const std::int64_t cenpos = pos - static_cast<std::int64_t>(get32(p + 12));
                const std::int64_t base = cenpos - static_cast<std::int64_t>(get32(p + 16));
                unsigned char sig[4];
                accepted = cenpos >= 0 && base >= 0 &&
                           readAt(zip, static_cast<std::uint64_t>(cenpos), sig, 4) &&
                           get32(sig) == kCenSig &&
                           readAt(zip, static_cast<std::uint64_t>(base), sig, 4) &&
                           get32(sig) == kLocSig;
            }
            if (!accepted) {
                continue;
            }
            std::memcpy(end, p, kEndHeader);
            endpos = static_cast<std::uint64_t>(pos);
            if (const std::uint16_t clen = get16(p + 20); clen != 0) {
                std::string comment(clen, '\0');
                if (!readAt(zip, endpos + kEndHeader, comment.data(), clen)) {
                    return false;
                }
                zip->comment = std::move(comment);
            }
            return true;
        }
        if (off <= 0) {
            break;
        }
    }
    return false;
}

std::size_t headerSize(const unsigned char* h) {
    return kCenHeader + get16(h + 28) + get16(h + 30) + get16(h + 32);
}

// How many headers the directory holds, stepping by their sizes.
std::size_t countHeaders(const unsigned char* cen, std::size_t size) {
    std::size_t count = 0;
    std::size_t p = 0;
    while (size - p >= kCenHeader) {
        ++count;
        p += headerSize(cen + p);
        if (p > size) {
            break;
        }
    }
    return count;
}

enum class Walk { Done, Failed, TooMany };

// Builds the index for `expected` entries over the directory in `cen`.
Walk indexDirectory(ZipArchive* zip, const unsigned char* cen, std::size_t size,
                    std::size_t expected) {
    zip->cells.assign(expected, ZipCell{});
    zip->buckets.assign((expected / 2) | 1, -1);
    std::size_t p = 0;
    std::size_t i = 0;
    while (size - p >= kCenHeader) {
        if (i >= expected) {
            return Walk::TooMany;
        }
        const unsigned char* h = cen + p;
        if (get32(h) != kCenSig) {
            zip->lastMessage = "invalid CEN header (bad signature)";
            return Walk::Failed;
        }
        if ((get16(h + 8) & 1) != 0) {
            zip->lastMessage = "invalid CEN header (encrypted entry)";
            return Walk::Failed;
        }
        if (const std::uint16_t method = get16(h + 10);
            method != kZipStored && method != kZipDeflated) {
            zip->lastMessage = "invalid CEN header (bad compression method)";
            return Walk::Failed;
        }
        const std::size_t nlen = get16(h + 28);
        if (kCenHeader + nlen > size - p) {
            zip->lastMessage = "invalid CEN header (bad header size)";
            return Walk::Failed;
        }
        const std::uint32_t hash = nameHash(reinterpret_cast<const char*>(h + kCenHeader), nlen);
        const std::size_t bucket = hash % zip->buckets.size();
        zip->cells[i] = ZipCell{hash, zip->buckets[bucket], zip->cenStart + p};
        zip->buckets[bucket] = static_cast<std::int32_t>(i);
        ++i;
        p += headerSize(h);
        if (p > size) {
            break;
        }
    }
    if (p != size) {
        zip->lastMessage = "invalid CEN header (bad header size)";
        return Walk::Failed;
    }
    zip->cells.resize(i);
    zip->total = static_cast<std::int32_t>(i);
    return Walk::Done;
}

void freeIndex(ZipArchive* zip) {
    zip->cells = {};
    zip->buckets = {};
    zip->total = 0;
}

// Reads the central directory and builds the index. `knownTotal` is the
// expected entry count, or -1 for the end record's.
bool readCentralDirectory(ZipArchive* zip, std::int64_t knownTotal) {
    unsigned char end[kEndHeader];
    std::uint64_t endpos = 0;
    if (!findEnd(zip, end, endpos)) {
        return false;
    }
    if (endpos == 0) {
        return true;  // nothing before the end record: no entries
    }
    std::uint64_t cenlen = get32(end + 12);
    std::uint64_t cenoff = get32(end + 16);
    std::uint64_t total = get16(end + 10);
    // Whenever a ZIP64 locator sits right before the end record, its record
    // decides, even with the plain fields below their maxima: a tool writing
    // to a stream writes it that way, and the plain directory position would
    // then land inside the ZIP64 record.
    {
        unsigned char locator[kZip64EndLocator];
        unsigned char end64[kZip64EndHeader];
        if (endpos >= kZip64EndLocator &&
            readAt(zip, endpos - kZip64EndLocator, locator, sizeof locator) &&
            get32(locator) == kZip64LocatorSig) {
            const std::uint64_t end64pos = get64(locator + 8);
            // The record's own signature is checked too: a locator pointing
            // anywhere else must not have arbitrary bytes read as sizes.
            if (end64pos < endpos && endpos - end64pos >= kZip64EndHeader &&
                readAt(zip, end64pos, end64, sizeof end64) && get32(end64) == kZip64EndSig) {
                total = get64(end64 + 32) & kMax32;
                cenlen = get64(end64 + 40);
                cenoff = get64(end64 + 48);
                endpos = end64pos;
            }
        }
    }
    if (cenlen > endpos) {
        zip->lastMessage = "invalid END header (bad central directory size)";
        return false;
    }
    const std::uint64_t cenpos = endpos - cenlen;
    if (cenoff > cenpos) {
        zip->lastMessage = "invalid END header (bad central directory offset)";
        return false;
    }
    zip->locBase = cenpos - cenoff;
    zip->cenStart = cenpos;
    zip->cenEnd = endpos;

    // cenlen <= endpos < file length: the buffer is as large as real data.
    std::string buffer(static_cast<std::size_t>(cenlen), '\0');
    const auto* cen = reinterpret_cast<const unsigned char*>(buffer.data());
    const std::size_t size = buffer.size();
    if (size != 0 && !readAt(zip, cenpos, buffer.data(), size)) {
        zip->lastMessage = "error reading zip file";
        return false;
    }
    if (size < kCenHeader) {
        if (size == 0) {
            return true;
        }
        zip->lastMessage = "invalid CEN header (bad header size)";
        return false;
    }
    // The recorded count is not trusted: no more headers fit than this.
    const std::size_t fit = size / kCenHeader;
    std::size_t expected = knownTotal >= 0 ? static_cast<std::size_t>(knownTotal)
                                           : static_cast<std::size_t>(total);
    expected = std::min(expected, fit);
    Walk walk = indexDirectory(zip, cen, size, expected);
    if (walk == Walk::TooMany) {
        // The end record's count is wrong (as with more than 65,535 entries
        // in a plain archive): count the headers and index once more.
        walk = indexDirectory(zip, cen, size, std::min(countHeaders(cen, size), fit));
        if (walk == Walk::TooMany) {
            zip->lastMessage = "invalid CEN header (bad header size)";
            walk = Walk::Failed;
        }
    }
    if (walk != Walk::Done) {
        freeIndex(zip);
        return false;
    }
    return true;
}

// Builds the archive over an open source; null (and the message) on failure.
std::unique_ptr<ZipArchive> openOver(std::unique_ptr<ZipSource> source, std::string_view path,
                                     std::string& message) try {
    auto zip = std::make_unique<ZipArchive>();
    zip->path.assign(path);
    zip->source = std::move(source);
    const std::int64_t length = zip->source->length();
    if (length < 0) {
        return nullptr;
    }
    if (length == 0) {
        message = "zip file is empty";
        return nullptr;
    }
    zip->length = static_cast<std::uint64_t>(length);
    if (!readCentralDirectory(zip.get(), -1)) {
        message = zip->lastMessage;
        return nullptr;
    }
    return zip;
} catch (const std::exception& e) {
    // No lock, or no memory for the directory.
    KDS_LOG_CAUGHT(e);
    return nullptr;
}

ZipArchive* publish(std::unique_ptr<ZipArchive> zip) {
    ZipArchive* result = zip.get();
    ipc::Mutex::Lock guard(*listLock());
    openArchives().push_front(std::move(zip));
    return result;
}

ZipArchive* finishOpen(std::unique_ptr<ZipArchive> zip, std::string_view path,
                       std::string& message, std::string* out, std::string* detail) {
    ZipArchive* result = zip ? publish(std::move(zip)) : nullptr;
    if (detail != nullptr) {
        *detail = message;
    }
    if (result == nullptr && !message.empty()) {
        KDS_WARNING("Zip archive " << path << " rejected: " << message);
        message = "Zip file open error";
    }
    if (out != nullptr) {
        *out = message;
    }
    return result;
}

// The central header at `cenpos` as an entry; null when it is not a sound
// header inside the directory or its name differs from `name` (when given).
ZipEntryPtr readEntryAt(ZipArchive* zip, std::uint64_t cenpos, const char* name = nullptr,
                        std::size_t nameLength = 0) {
    if (cenpos >= zip->cenEnd || zip->cenEnd - cenpos < kCenHeader) {
        return nullptr;
    }
    const std::uint64_t room = zip->cenEnd - cenpos;
    unsigned char first[kCenInitialRead];
    const std::size_t firstRead = static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof first));
    if (!readAt(zip, cenpos, first, firstRead)) {
        zip->lastMessage = "error reading zip file";
        return nullptr;
    }
    const std::size_t nlen = get16(first + 28);
    const std::size_t elen = get16(first + 30);
    if (get32(first) != kCenSig || kCenHeader + nlen + elen > room) {
        return nullptr;
    }
    if (name != nullptr && nlen != nameLength) {
        return nullptr;
    }
    std::vector<unsigned char> longer;
    const unsigned char* h = first;
    if (kCenHeader + nlen + elen > firstRead) {
        longer.resize(kCenHeader + nlen + elen);
        if (!readAt(zip, cenpos, longer.data(), longer.size())) {
            zip->lastMessage = "error reading zip file";
            return nullptr;
        }
        h = longer.data();
    }
    if (name != nullptr && std::memcmp(h + kCenHeader, name, nlen) != 0) {
        return nullptr;
    }

    auto e = std::make_unique<ZipEntry>();
    e->name.assign(reinterpret_cast<const char*>(h + kCenHeader), nlen);
    e->method = get16(h + 10);
    e->crc = get32(h + 16);
    std::uint64_t size = get32(h + 24);
    std::uint64_t csize = get32(h + 20);
    std::uint64_t locoff = get32(h + 42);
    if (elen != 0) {
        e->extra.assign(h + kCenHeader + nlen, h + kCenHeader + nlen + elen);
    }
    if (size == kMax32 || csize == kMax32 || locoff == kMax32) {
        // The ZIP64 block holds, in this order, the fields that are at their
        // maximum; a field it lacks keeps its 32-bit value.
        const unsigned char* x = e->extra.data();
        std::size_t q = 0;
        while (elen - q >= 4) {
            const std::size_t id = get16(x + q);
            const std::size_t sz = get16(x + q + 2);
            if (sz > elen - q - 4) {
                break;
            }
            if (id == kZip64ExtraId) {
                std::size_t at = q + 4;
                const std::size_t stop = at + sz;
                for (std::uint64_t* field : {&size, &csize, &locoff}) {
                    if (*field != kMax32) {
                        continue;
                    }
                    if (stop - at < 8) {
                        break;
                    }
                    *field = get64(x + at);
                    at += 8;
                }
                break;
            }
            q += 4 + sz;
        }
    }
    e->size = size;
    e->csize = e->method == kZipDeflated ? csize : 0;
    e->storedSizesDiffer = e->method == kZipStored && csize != size;
    // An offset beyond the file is kept at the file's end so that reading
    // the local header fails instead of wrapping.
    std::uint64_t loc = zip->length;
    if (locoff <= zip->length && zip->locBase <= zip->length - locoff) {
        loc = zip->locBase + locoff;
    }
    e->pos = -static_cast<std::int64_t>(loc);
    return e;
}

// The position of the entry's data, reading its local header the first
// time; -1 with the message set on failure. Caller holds the lock.
std::int64_t dataOffset(ZipArchive* zip, ZipEntry* e) {
    if (e->pos <= 0) {
        const auto loc = static_cast<std::uint64_t>(-e->pos);
        unsigned char h[kLocHeader];
        if (!readAt(zip, loc, h, sizeof h)) {
            zip->lastMessage = "error reading zip file";
            return -1;
        }
        if (get32(h) != kLocSig) {
            zip->lastMessage = "invalid LOC header (bad signature)";
            return -1;
        }
        e->pos = static_cast<std::int64_t>(loc + kLocHeader + get16(h + 26) + get16(h + 28));
    }
    return e->pos;
}

std::int64_t readLocked(ZipArchive* zip, ZipEntry* e, std::int64_t position, void* buffer,
                        std::int64_t length) {
    const std::uint64_t entryLength = e->method == kZipStored ? e->size : e->csize;
    if (position < 0 || static_cast<std::uint64_t>(position) >= entryLength) {
        zip->lastMessage = "ZIP_Read: specified offset out of range";
        return -1;
    }
    if (length <= 0) {
        return 0;
    }
    const auto at = static_cast<std::uint64_t>(position);
    std::uint64_t want = static_cast<std::uint64_t>(length);
    want = std::min(want, entryLength - at);
    const std::int64_t start = dataOffset(zip, e);
    if (start < 0) {
        return -1;
    }
    const std::uint64_t span = at + want;  // <= entryLength, no wrap
    if (span > zip->length || static_cast<std::uint64_t>(start) > zip->length - span) {
        zip->lastMessage = "ZIP_Read: corrupt zip file: invalid entry size";
        return -1;
    }
    if (!readAt(zip, static_cast<std::uint64_t>(start) + at, buffer,
                static_cast<std::size_t>(want))) {
        zip->lastMessage = "ZIP_Read: error reading zip file";
        return -1;
    }
    return static_cast<std::int64_t>(want);
}

// Where an entry's bytes go: a fixed buffer of the entry's size, or a text
// that grows as data arrives so that a header's size claim alone never
// decides how much is allocated.
class Output {
public:
    Output(char* fixed, std::uint64_t size) : fixed_(fixed), room_(size), limit_(size) {}
    Output(std::string& text, std::uint64_t limit) : text_(&text), limit_(limit) {}

    char* data() { return text_ != nullptr ? text_->data() : fixed_; }
    std::uint64_t room() const { return text_ != nullptr ? text_->size() : room_; }
    // Makes more room; false at the limit.
    bool grow() {
        if (text_ == nullptr || text_->size() >= limit_) {
            return false;
        }
        constexpr std::uint64_t kFirst = 64 * 1024;
        const std::uint64_t next = std::min(limit_, std::max(kFirst, 2 * text_->size()));
        text_->resize(static_cast<std::size_t>(next));
        return true;
    }

private:
    char* fixed_ = nullptr;
    std::string* text_ = nullptr;
    std::uint64_t room_ = 0;
    std::uint64_t limit_;
};

bool readStored(ZipArchive* zip, ZipEntry* e, Output& out, std::string& message) {
    std::uint64_t done = 0;
    while (done < e->size) {
        if (done == out.room() && !out.grow()) {
            message = "ZIP_Read: error reading zip file";
            return false;
        }
        const std::uint64_t piece = std::min<std::uint64_t>(
            {e->size - done, out.room() - done, static_cast<std::uint64_t>(kMaxStoredPiece)});
        ipc::Mutex::Lock guard(zip->lock);
        const std::int64_t got = readLocked(zip, e, static_cast<std::int64_t>(done),
                                            out.data() + done, static_cast<std::int64_t>(piece));
        if (got <= 0) {
            message = zip->lastMessage;
            return false;
        }
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool inflateFully(ZipArchive* zip, ZipEntry* e, Output& out, std::string& message) {
    z_stream strm{};
    if (inflateInit2(&strm, -MAX_WBITS) != Z_OK) {
        message = std::string("inflateFully: ") + (strm.msg != nullptr ? strm.msg : "inflateInit2 failed");
        return false;
    }
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&strm};

    const auto input = std::make_unique_for_overwrite<unsigned char[]>(kInflateInput);
    std::uint64_t position = 0;
    std::uint64_t produced = 0;
    bool ended = false;
    Bytef spare;  // zlib refuses a null output even when it has no room
    while (position < e->csize && !ended) {
        const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(e->csize - position, kInflateInput));
        std::int64_t got;
        {
            ipc::Mutex::Lock guard(zip->lock);
            got = readLocked(zip, e, static_cast<std::int64_t>(position), input.get(), want);
            if (got < 0) {
                message = zip->lastMessage;
                return false;
            }
        }
        if (got == 0) {
            message = "inflateFully: Unexpected end of file";
            return false;
        }
        position += static_cast<std::uint64_t>(got);
        strm.next_in = input.get();
        strm.avail_in = static_cast<uInt>(got);
        for (;;) {
            if (produced == out.room()) {
                out.grow();
            }
            const auto avail = static_cast<uInt>(std::min<std::uint64_t>(out.room() - produced, UINT_MAX));
            strm.next_out = out.data() != nullptr ? reinterpret_cast<Bytef*>(out.data() + produced) : &spare;
            strm.avail_out = avail;
            const int rc = inflate(&strm, Z_NO_FLUSH);
            produced += avail - strm.avail_out;
            if (rc == Z_STREAM_END) {
                if (strm.avail_in != 0 || position != e->csize) {
                    message = "inflateFully: Unexpected end of stream";
                    return false;
                }
                ended = true;
                break;
            }
            if (rc == Z_OK) {
                if (strm.avail_in == 0 && strm.avail_out != 0) {
                    break;
                }
                continue;
            }
            if (rc == Z_BUF_ERROR && strm.avail_in == 0) {
                break;  // wants more input
            }
            if (rc == Z_BUF_ERROR) {
                // Input left but no room: more data than the entry's size.
                message = "inflateFully: Unexpected end of stream";
            } else {
                // A data error is final: the same input would fail again.
                message = std::string("inflateFully: ") +
                          (strm.msg != nullptr ? strm.msg : "Unexpected end of stream");
            }
            return false;
        }
    }
    if (produced != e->size) {
        message = "inflateFully: Unexpected end of stream";
        return false;
    }
    return true;
}

bool readEntryData(ZipArchive* zip, ZipEntry* e, Output& out, std::string& message) {
    bool read = false;
    switch (e->method) {
        case kZipStored:
            // Its data would run into the records behind it, or stop short.
            if (e->storedSizesDiffer) {
                message = "invalid CEN header (stored entry sizes differ)";
                return false;
            }
            read = readStored(zip, e, out, message);
            break;
        case kZipDeflated:
            read = inflateFully(zip, e, out, message);
            break;
        default:
            message = "invalid CEN header (bad compression method)";
            return false;
    }
    if (!read) {
        return false;
    }
    // The whole entry is in: its checksum catches damage the sizes do not.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<z_size_t>(e->size)));
    if (crc != e->crc) {
        char text[64];
        std::snprintf(text, sizeof text, "invalid entry CRC (expected 0x%08x but got 0x%08x)",
                      static_cast<unsigned>(e->crc), static_cast<unsigned>(crc));
        message = text;
        return false;
    }
    return true;
}

void reportReadFailure(ZipArchive* zip, std::string message) {
    if (message.empty()) {
        ipc::Mutex::Lock guard(zip->lock);
        message = zip->lastMessage;
    }
    if (message.empty()) {
        message = std::strerror(errno);
    }
    std::fprintf(stderr, "%s: %s\n", zip->path.c_str(), message.c_str());
    KDS_WARNING("Reading an entry of " << zip->path << " failed: " << message);
}

}  // namespace

ZipArchive* ZIP_Open(std::string_view path, std::string* message, std::string* detail) {
    std::string msg;
    ipc::Mutex* const list = listLock();
    if (list == nullptr) {
        return finishOpen(nullptr, path, msg, message, detail);
    }
    if (path.size() >= kZipMaxPath) {
        msg = "zip file name too long";
        return finishOpen(nullptr, path, msg, message, detail);
    }
    {
        ipc::Mutex::Lock guard(*list);
        for (const auto& zip : openArchives()) {
            if (zip->shareable && zip->refs < kZipMaxShares && zip->path == path) {
                ++zip->refs;
                if (message != nullptr) {
                    message->clear();
                }
                return zip.get();
            }
        }
    }
    auto file = std::make_unique<FileZipSource>();
    bool opened = false;
    try {
        opened = file->open(machine::Machine::current().hostPath(path));
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    }
    std::unique_ptr<ZipArchive> zip;
    if (opened) {
        zip = openOver(std::move(file), path, msg);
        if (zip) {
            zip->shareable = true;
        }
    }
    return finishOpen(std::move(zip), path, msg, message, detail);
}

ZipArchive* ZIP_OpenSource(std::unique_ptr<ZipSource> source, std::string_view name,
                           std::string* message, std::string* detail) {
    std::string msg;
    std::unique_ptr<ZipArchive> zip;
    if (source && listLock() != nullptr) {
        zip = openOver(std::move(source), name, msg);
    }
    return finishOpen(std::move(zip), name, msg, message, detail);
}

void closeArchive(ZipArchive* zip) {
    if (zip == nullptr) {
        return;
    }
    std::unique_ptr<ZipArchive> doomed;
    {
        ipc::Mutex::Lock guard(*listLock());
        if (--zip->refs != 0) {
            return;
        }
        auto& list = openArchives();
        const auto it = std::find_if(list.begin(), list.end(),
                                     [zip](const auto& p) { return p.get() == zip; });
        if (it != list.end()) {
            doomed = std::move(*it);
            list.erase(it);
        }
    }
    // Freed outside the list lock: closing a file may take a while.
}

bool ZIP_IsOpen(std::string_view path) {
    ipc::Mutex* const lock = listLock();
    if (lock == nullptr) {
        return false;
    }
    ipc::Mutex::Lock guard(*lock);
    const auto& list = openArchives();
    return std::any_of(list.begin(), list.end(),
                       [path](const auto& p) { return p->shareable && p->path == path; });
}

const std::string& ZIP_Path(const ZipArchive* zip) { return zip->path; }
std::int32_t ZIP_EntryCount(const ZipArchive* zip) { return zip->total; }
std::uint64_t ZIP_FileLength(const ZipArchive* zip) { return zip->length; }
std::string ZIP_Comment(const ZipArchive* zip) { return zip->comment; }

std::string ZIP_LastMessage(ZipArchive* zip) {
    ipc::Mutex::Lock guard(zip->lock);
    return zip->lastMessage;
}

ZipEntryPtr ZIP_FindEntry(ZipArchive* zip, const char* name, std::int32_t nameLength) {
    if (zip == nullptr || name == nullptr) {
        return nullptr;
    }
    ipc::Mutex::Lock guard(zip->lock);
    if (zip->total == 0) {
        return nullptr;
    }
    std::string folder;
    const char* wanted = name;
    std::size_t length = nameLength >= 0 ? static_cast<std::size_t>(nameLength) : std::strlen(name);
    std::uint32_t hash = nameHash(name, length);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (zip->cache && zip->cache->name.size() == length &&
            std::memcmp(zip->cache->name.data(), wanted, length) == 0) {
            return std::move(zip->cache);
        }
        std::int32_t cell = zip->buckets[hash % zip->buckets.size()];
        while (cell != -1) {
            const ZipCell& c = zip->cells[static_cast<std::size_t>(cell)];
            if (c.hash == hash) {
                if (auto e = readEntryAt(zip, c.cenpos, wanted, length)) {
                    return e;
                }
            }
            cell = c.next;
        }
        // "META-INF" finds the folder entry "META-INF/".
        if (attempt != 0 || nameLength < 0 || (length != 0 && name[length - 1] == '/')) {
            break;
        }
        folder.assign(name, length);
        folder += '/';
        wanted = folder.data();
        length = folder.size();
        hash = 31 * hash + '/';
    }
    return nullptr;
}

ZipEntryPtr ZIP_GetEntry(ZipArchive* zip, std::int32_t index) {
    if (zip == nullptr) {
        return nullptr;
    }
    ipc::Mutex::Lock guard(zip->lock);
    if (index < 0 || index >= zip->total) {
        return nullptr;
    }
    return readEntryAt(zip, zip->cells[static_cast<std::size_t>(index)].cenpos);
}

void ZIP_FreeEntry(ZipArchive* zip, ZipEntryPtr entry) {
    if (zip == nullptr || !entry) {
        return;
    }
    ZipEntryPtr previous;
    ipc::Mutex::Lock guard(zip->lock);
    previous = std::move(zip->cache);
    zip->cache = std::move(entry);
}

std::int64_t ZIP_Read(ZipArchive* zip, ZipEntry* entry, std::int64_t position, void* buffer,
                      std::int64_t length) {
    ipc::Mutex::Lock guard(zip->lock);
    return readLocked(zip, entry, position, buffer, length);
}

bool ZIP_ReadEntry(ZipArchive* zip, ZipEntryPtr& entry, char* buffer, char* nameBuffer) {
    if (zip == nullptr || !entry) {
        return false;
    }
    if (nameBuffer != nullptr) {
        std::memcpy(nameBuffer, entry->name.c_str(), entry->name.size() + 1);
    }
    Output out(buffer, entry->size);
    std::string message;
    if (!readEntryData(zip, entry.get(), out, message)) {
        reportReadFailure(zip, std::move(message));
        return false;
    }
    ZIP_FreeEntry(zip, std::move(entry));
    return true;
}

ZipFile::ZipFile(std::string_view path) {
    std::string message;
    zip_ = ZIP_Open(path, &message);
    if (zip_ == nullptr) {
        KDS_THROW(std::runtime_error, "ZIP_Open(" + std::string(path) + ") failed. Error: " +
                                          (message.empty() ? "unknown" : message));
    }
}

ZipFile::ZipFile(std::unique_ptr<ZipSource> source, std::string_view name) {
    std::string message;
    zip_ = ZIP_OpenSource(std::move(source), name, &message);
    if (zip_ == nullptr) {
        KDS_THROW(std::runtime_error, "ZIP_Open(" + std::string(name) + ") failed. Error: " +
                                          (message.empty() ? "unknown" : message));
    }
}

ZipFile::~ZipFile() { closeArchive(zip_); }

std::string ZipFile::extractEntryAsUtf8String(std::string_view name) {
    ZipFileEntry found(zip_, name);
    const ZipEntry& e = found.entry();
    const std::string& path = ZIP_Path(zip_);
    if (e.size > kMax32) {
        KDS_THROW(std::runtime_error, "Zip entry " + std::string(name) + " from " + path +
                                          " archive is too large to be extracted into memory");
    }
    if (e.name.empty()) {
        KDS_THROW(std::runtime_error,
                  "Unexpected empty name of zip entry " + std::string(name) + " from " + path);
    }
    if (e.isDirectory()) {
        KDS_THROW(std::runtime_error, "Zip entry " + std::string(name) + " from " + path +
                                          " is a directory and can't be extracted into memory");
    }
    std::string data;
    Output out(data, e.size);
    std::string message;
    if (!readEntryData(zip_, found.entryForRead(), out, message)) {
        reportReadFailure(zip_, std::move(message));
        KDS_THROW(std::runtime_error, "ZIP_ReadEntry(" + path + ", " +
                                          (e.name.empty() ? std::string("*") : e.name) +
                                          ") failed");
    }
    data.resize(static_cast<std::size_t>(e.size));
    found.release();
    return data;
}

namespace {
constexpr const char* kReleasedEntry = "Can't use ZipFileEntry instance if relase() was called";
}

ZipFileEntry::ZipFileEntry(ZipArchive* zip, std::string_view name) : zip_(zip) {
    if (zip == nullptr) {
        KDS_THROW(std::invalid_argument, "ZipFileEntry needs an open archive");
    }
    if (name.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        entry_ = ZIP_FindEntry(zip, name.data(), static_cast<std::int32_t>(name.size()));
    }
    if (!entry_) {
        KDS_THROW(std::runtime_error,
                  "ZIP_FindEntry(" + ZIP_Path(zip) + ", " + std::string(name) + ") failed");
    }
}

ZipFileEntry::~ZipFileEntry() {
    if (!released_) {
        ZIP_FreeEntry(zip_, std::move(entry_));
    }
}

const ZipEntry& ZipFileEntry::entry() const {
    if (released_) {
        KDS_THROW(std::logic_error, kReleasedEntry);
    }
    return *entry_;
}

ZipEntry* ZipFileEntry::entryForRead() {
    if (released_) {
        KDS_THROW(std::logic_error, kReleasedEntry);
    }
    return entry_.get();
}

void ZipFileEntry::release() {
    if (released_) {
        KDS_THROW(std::logic_error, kReleasedEntry);
    }
    released_ = true;
    ZIP_FreeEntry(zip_, std::move(entry_));
}
