#pragma once
// A read-only zip reader: a process-wide cache of open archives, a hash
// index over the central directory and extraction of one stored or deflated
// entry into memory. ZIP64 sizes and offsets are understood; decompression
// is zlib's raw inflate.
//
// The low-level ZIP_* functions report failures through messages and null
// results; ZipFile and ZipFileEntry turn them into exceptions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Random-access bytes an archive is read from.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    // The length in bytes; negative when it cannot be determined.
    virtual std::int64_t length() = 0;
    // Reads exactly `size` bytes at `offset`; false on any shortfall.
    virtual bool readAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// Bytes held in memory (a copy).
std::unique_ptr<ZipSource> makeMemoryZipSource(std::string_view bytes);

struct ZipArchive;

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;

// One entry, made from its central header when it is looked up.
struct ZipEntry {
    std::string name;
    std::uint64_t size = 0;   // uncompressed
    std::uint64_t csize = 0;  // compressed; 0 for a stored entry
    std::uint16_t method = kZipStored;
    std::uint32_t crc = 0;  // CRC-32 of the uncompressed data
    // A stored entry whose central sizes differ: never read.
    bool storedSizesDiffer = false;
    std::vector<unsigned char> extra;
    // Minus the local header's position until that header has been read,
    // then the position of the entry's data.
    std::int64_t pos = 0;

    bool isDirectory() const noexcept {
        return size == 0 && csize == 0 && !name.empty() && name.back() == '/';
    }
};
using ZipEntryPtr = std::unique_ptr<ZipEntry>;

// Archives are shared by path while fewer than this many references exist.
inline constexpr std::uint32_t kZipMaxShares = 0xFFFF;
// Paths of this many bytes or more are refused.
inline constexpr std::size_t kZipMaxPath = 260;

// Opens the archive at a Windows path of the machine, or shares the one
// already open there. Null on failure; `message` (when given) then holds
// "Zip file open error" when the file was rejected for a reason, or is empty
// when there is none (the file could not be opened). `detail` receives the
// reason itself.
ZipArchive* ZIP_Open(std::string_view path, std::string* message, std::string* detail = nullptr);

// Opens an archive over `source`; never shared. `name` is used in messages.
ZipArchive* ZIP_OpenSource(std::unique_ptr<ZipSource> source, std::string_view name,
                           std::string* message, std::string* detail = nullptr);

// Drops one reference; the last one closes the archive.
void closeArchive(ZipArchive* zip);

// Whether an archive opened from `path` is still open (for diagnostics).
bool ZIP_IsOpen(std::string_view path);

const std::string& ZIP_Path(const ZipArchive* zip);
std::int32_t ZIP_EntryCount(const ZipArchive* zip);
std::uint64_t ZIP_FileLength(const ZipArchive* zip);
// The archive comment, empty when there is none.
std::string ZIP_Comment(const ZipArchive* zip);
// The last message left by a failed operation, empty when none.
std::string ZIP_LastMessage(ZipArchive* zip);

// Looks an entry up by name. With a length (>= 0) a missing name that does
// not end in "/" is tried again as a folder ("META-INF" finds "META-INF/");
// a negative length measures the NUL-terminated name and does not retry.
ZipEntryPtr ZIP_FindEntry(ZipArchive* zip, const char* name, std::int32_t nameLength = -1);

// The entry of central-directory index `index` (0-based), or null.
ZipEntryPtr ZIP_GetEntry(ZipArchive* zip, std::int32_t index);

// Gives an entry back; it becomes the archive's one cached entry.
void ZIP_FreeEntry(ZipArchive* zip, ZipEntryPtr entry);

// Reads up to `length` bytes of the entry's (compressed) data from
// `position`. Returns the count read, or -1 with the archive's last message
// set.
std::int64_t ZIP_Read(ZipArchive* zip, ZipEntry* entry, std::int64_t position, void* buffer,
                      std::int64_t length);

// Reads the whole entry into `buffer` (room for entry->size bytes) and its
// name into `nameBuffer` (room for the name and a NUL; may be null). On
// success the entry is released (entry becomes null) and true returned; on
// failure "<path>: <message>" goes to standard error and false is returned.
bool ZIP_ReadEntry(ZipArchive* zip, ZipEntryPtr& entry, char* buffer, char* nameBuffer);

// One reference to an open archive.
class ZipFile {
public:
    // Opens or shares the archive at a Windows path.
    explicit ZipFile(std::string_view path);
    // Opens an archive over `source` (never shared); `name` stands for the
    // path in messages.
    ZipFile(std::unique_ptr<ZipSource> source, std::string_view name);
    ~ZipFile();
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;

    ZipArchive* archive() const noexcept { return zip_; }
    const std::string& path() const { return ZIP_Path(zip_); }

    // The entry's bytes, unconverted; callers treat them as UTF-8.
    std::string extractEntryAsUtf8String(std::string_view name);

private:
    ZipArchive* zip_;
};

// One looked-up entry of an archive.
class ZipFileEntry {
public:
    ZipFileEntry(ZipArchive* zip, std::string_view name);
    ~ZipFileEntry();
    ZipFileEntry(const ZipFileEntry&) = delete;
    ZipFileEntry& operator=(const ZipFileEntry&) = delete;

    const ZipEntry& entry() const;
    // Gives the entry back to the archive; the object is unusable after.
    void release();
    // The entry for a read that may update its data position.
    ZipEntry* entryForRead();

private:
    ZipArchive* zip_;
    ZipEntryPtr entry_;
    bool released_ = false;
};
