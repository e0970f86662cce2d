#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "products/zip_fixture.h"
#include "products/zip_reader.h"

namespace {

namespace fs = std::filesystem;
using zipfixture::Archive;
using zipfixture::Entry;

const std::string kManifest = "Manifest-Version: 1.0\r\nCreated-By: test\r\n\r\n";

std::string repeated(std::size_t size) {
    std::string s;
    s.reserve(size);
    for (std::size_t i = 0; s.size() < size; ++i) {
        s += "line " + std::to_string(i) + " of the class archive\n";
    }
    s.resize(size);
    return s;
}

// Bytes that do not compress, so that their deflated form is read in
// several pieces.
std::string noise(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Writes `bytes` under C:\zips of the test machine; returns the Windows path.
std::string place(const std::string& name, const std::string& bytes) {
    const std::string path = "C:\\zips\\" + name;
    const fs::path host = machine::Machine::current().hostPath(path);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

std::string testName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".zip");
}

std::string place(const Archive& a) { return place(testName(), zipfixture::build(a)); }

Archive runtimeArchive() {
    Archive a;
    a.entries = {
        {"META-INF/", "", 0},
        {"META-INF/MANIFEST.MF", kManifest, 8},
        {"lib/stored.bin", repeated(5000), 0},
        {"lib/large.txt", repeated(300000), 8},
        {"empty.txt", "", 8},
        {"lib/noise.bin", noise(300000), 8},
    };
    return a;
}

// The message of a KdsError<E> without its decoration.
template <class E>
std::string plainMessage(const E& e) {
    return e.E::what();
}

std::string openError(const std::string& path) {
    try {
        ZipFile zip(path);
    } catch (const std::runtime_error& e) {
        return plainMessage(e);
    }
    return "opened";
}

std::string crcText(const std::string& data) {
    char text[16];
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    return text;
}

// Extracts `name`; returns the data, or the error and what went to stderr.
struct Extracted {
    std::string data;
    std::string error;
    std::string stderrText;
};
Extracted extract(ZipFile& zip, const std::string& name) {
    Extracted r;
    ::testing::internal::CaptureStderr();
    try {
        r.data = zip.extractEntryAsUtf8String(name);
    } catch (const std::runtime_error& e) {
        r.error = plainMessage(e);
    }
    r.stderrText = ::testing::internal::GetCapturedStderr();
    return r;
}

TEST(ZipReaderTest, ExtractsStoredAndDeflatedEntries) {
    const Archive a = runtimeArchive();
    ZipFile zip(place(a));
    EXPECT_EQ(ZIP_EntryCount(zip.archive()), 6);
    for (const auto& e : a.entries) {
        if (e.name.ends_with("/")) {
            continue;
        }
        SCOPED_TRACE(e.name);
        const Extracted r = extract(zip, e.name);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.data, e.data);
        // Again, now from the entry the first extraction gave back.
        EXPECT_EQ(zip.extractEntryAsUtf8String(e.name), e.data);
    }
}

TEST(ZipReaderTest, ArchiveMadeByTheZipTool) {
    const struct {
        const char* file;
        const char* entry;
        std::size_t size;
    } cases[] = {
        {"plain.zip", "META-INF/MANIFEST.MF", 0},
        {"forced64.zip", "META-INF/MANIFEST.MF", 0},  // zip -fz: ZIP64 records and extras
        {"forced64.zip", "data.txt", 8893},
        {"streamed.zip", "-", 292},  // written from a pipe with a data descriptor
        // The same without -fz: ZIP64 records, plain end record below its maxima.
        {"streamed-plain.zip", "-", 292},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.entry);
        std::ifstream in(fs::path(KOVA_ZIP_TOOL_DIR) / c.file, std::ios::binary);
        ASSERT_TRUE(in) << "missing " << c.file;
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        ZipFile zip(place(std::string("tool-") + c.file, bytes));
        const std::string data = zip.extractEntryAsUtf8String(c.entry);
        if (c.size == 0) {
            EXPECT_EQ(data, kManifest);
        } else {
            EXPECT_EQ(data.size(), c.size);
            EXPECT_TRUE(data.starts_with("1\n2\n3\n"));
        }
    }
}

TEST(ZipReaderTest, FindsTheEndRecordBehindCommentsAndTrailingBytes) {
    const struct {
        const char* label;
        std::string prefix, comment, trailing;
        std::size_t cut;  // bytes cut off the end
        bool opens;
    } cases[] = {
        {"comment of 100 bytes", "", std::string(100, 'c'), "", 0, true},
        {"longest comment", "", std::string(65535, 'c'), "", 0, true},
        {"comment holding a signature", "", std::string("PK\x05\x06", 4) + std::string(40, 'z'),
         "", 0, true},
        {"trailing bytes", "", "", std::string(300, 't'), 0, true},
        {"prefix and trailing bytes", std::string(1000, 'p'), "", "xyz", 0, true},
        // The directory checks out but the comment cannot be read.
        {"comment cut short", "", std::string(100, 'c'), "", 50, false},
        // Beyond the longest comment the record is not searched for.
        {"too many trailing bytes", "", "", std::string(70000, 't'), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Archive a = runtimeArchive();
        a.prefix = c.prefix;
        a.comment = c.comment;
        a.trailing = c.trailing;
        std::string bytes = zipfixture::build(a);
        bytes.resize(bytes.size() - c.cut);
        const std::string path = place(testName(), bytes);
        if (!c.opens) {
            EXPECT_EQ(openError(path), "ZIP_Open(" + path + ") failed. Error: unknown");
            continue;
        }
        ZipFile zip(path);
        EXPECT_EQ(ZIP_Comment(zip.archive()), c.comment.substr(0, c.comment.size() - c.cut));
        EXPECT_EQ(zip.extractEntryAsUtf8String("META-INF/MANIFEST.MF"), kManifest);
    }
}

TEST(ZipReaderTest, OpenFailuresAndTheirMessages) {
    const std::string empty = place("empty.zip", "");
    EXPECT_EQ(openError(empty), "ZIP_Open(" + empty + ") failed. Error: Zip file open error");
    std::string message, detail;
    EXPECT_EQ(ZIP_Open(empty, &message, &detail), nullptr);
    EXPECT_EQ(message, "Zip file open error");
    EXPECT_EQ(detail, "zip file is empty");

    const std::string missing = "C:\\zips\\no-such-file.zip";
    EXPECT_EQ(openError(missing), "ZIP_Open(" + missing + ") failed. Error: unknown");
    EXPECT_EQ(openError("C:\\zips"), "ZIP_Open(C:\\zips) failed. Error: unknown");
    EXPECT_EQ(openError("D:\\elsewhere.zip"), "ZIP_Open(D:\\elsewhere.zip) failed. Error: unknown");

    const std::string notZip = place("not-a.zip", std::string(5000, 'x'));
    EXPECT_EQ(openError(notZip), "ZIP_Open(" + notZip + ") failed. Error: unknown");

    const std::string longPath = "C:\\zips\\" + std::string(251, 'n') + ".zip";
    ASSERT_EQ(longPath.size(), 263u);
    EXPECT_EQ(ZIP_Open(longPath, &message, &detail), nullptr);
    EXPECT_EQ(message, "Zip file open error");
    EXPECT_EQ(detail, "zip file name too long");
}

TEST(ZipReaderTest, RejectsArchivesWithBadDirectories) {
    const auto withEntry = [](Entry e) {
        Archive a = runtimeArchive();
        a.entries.push_back(std::move(e));
        return a;
    };
    Entry encrypted{"secret.bin", "data", 8, 1};
    Entry method9{"big.bin", "data", 0};
    method9.methodField = 9;
    Archive badSize = runtimeArchive();
    Archive badOffset = runtimeArchive();
    const struct {
        const char* label;
        std::string bytes;
        const char* detail;
    } cases[] = {
        {"encrypted entry", zipfixture::build(withEntry(encrypted)),
         "invalid CEN header (encrypted entry)"},
        {"method 9", zipfixture::build(withEntry(method9)),
         "invalid CEN header (bad compression method)"},
        {"directory larger than the file", [&] {
             std::string b = zipfixture::build(badSize);
             b[b.size() - 22 + 12 + 3] = 0x7F;  // directory size
             return b;
         }(), "invalid END header (bad central directory size)"},
        {"directory offset beyond it", [&] {
             std::string b = zipfixture::build(badOffset);
             b[b.size() - 22 + 16 + 3] = 0x7F;  // directory offset
             return b;
         }(), "invalid END header (bad central directory offset)"},
        {"bad central signature", [&] {
             std::string b = zipfixture::build(runtimeArchive());
             const std::size_t cen = b.rfind(std::string("PK\x01\x02", 4));
             b[cen + 2] = 9;
             return b;
         }(), "invalid CEN header (bad signature)"},
        {"name beyond the directory", [&] {
             std::string b = zipfixture::build(runtimeArchive());
             const std::size_t cen = b.rfind(std::string("PK\x01\x02", 4));
             b[cen + 29] = 0x40;  // name length of the last header
             return b;
         }(), "invalid CEN header (bad header size)"},
        {"directory shorter than a header", [&] {
             Archive a;
             a.entries = {{"a", "x", 0}};
             std::string b = zipfixture::build(a);
             // Claim only 10 bytes of directory, just before the end record.
             const std::size_t end = b.size() - 22;
             b[end + 12] = 10;
             b[end + 13] = b[end + 14] = b[end + 15] = 0;
             b[end + 16] = static_cast<char>(end - 10);
             b[end + 17] = b[end + 18] = b[end + 19] = 0;
             return b;
         }(), "invalid CEN header (bad header size)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = place(testName(), c.bytes);
        std::string message, detail;
        EXPECT_EQ(ZIP_Open(path, &message, &detail), nullptr);
        EXPECT_EQ(message, "Zip file open error");
        EXPECT_EQ(detail, c.detail);
        EXPECT_EQ(openError(path), "ZIP_Open(" + path + ") failed. Error: Zip file open error");
    }
}

TEST(ZipReaderTest, EntryCountInTheEndRecordIsNotTrusted) {
    const struct {
        const char* label;
        std::optional<std::uint32_t> count;
        bool zip64End;
        std::optional<std::uint64_t> zip64Count;
    } cases[] = {
        {"too small", 1u, false, {}},
        {"zero", 0u, false, {}},
        {"too large", 40u, false, {}},
        {"0xFFFF without ZIP64 records", 0xFFFFu, false, {}},
        {"ZIP64 record claiming 4 billion", {}, true, 0xFFFFFFFFull},
        {"ZIP64 record claiming 2^64 - 1", {}, true, ~0ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Archive a = runtimeArchive();
        a.countField = c.count;
        a.zip64End = c.zip64End;
        a.zip64Count = c.zip64Count;
        ZipFile zip(place(a));
        EXPECT_EQ(ZIP_EntryCount(zip.archive()), 6);
        for (const auto& e : a.entries) {
            EXPECT_NE(ZIP_FindEntry(zip.archive(), e.name.c_str()), nullptr) << e.name;
        }
    }
}

TEST(ZipReaderTest, Zip64SizesAndOffsets) {
    Archive a;
    a.prefix = "prepended stub";
    a.zip64End = true;
    a.entries = {
        {"META-INF/MANIFEST.MF", kManifest, 8, 0, true},
        {"lib/stored.bin", repeated(70000), 0, 0, true},
        {"plain.txt", "small", 8},
    };
    ZipFile zip(place(a));
    for (const auto& e : a.entries) {
        EXPECT_EQ(zip.extractEntryAsUtf8String(e.name), e.data) << e.name;
    }
    const ZipEntryPtr entry = ZIP_FindEntry(zip.archive(), "lib/stored.bin");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, 70000u);
    EXPECT_EQ(entry->csize, 0u);
    EXPECT_EQ(entry->extra.size(), 28u);
}

// A tool writing to a stream adds the ZIP64 end record and its locator but
// leaves the plain end record's fields below their maxima: the locator right
// before the end record decides, when it leads to a ZIP64 end record.
TEST(ZipReaderTest, Zip64EndRecordIsUsedWheneverItsLocatorIsThere) {
    Archive a = runtimeArchive();
    a.prefix = "self-extractor stub";
    a.zip64End = true;
    a.plainEndFields = true;
    ZipFile zip(place(a));
    EXPECT_EQ(ZIP_EntryCount(zip.archive()), 6);
    EXPECT_EQ(zip.extractEntryAsUtf8String("META-INF/MANIFEST.MF"), kManifest);
    EXPECT_EQ(zip.extractEntryAsUtf8String("lib/noise.bin"), noise(300000));
}

TEST(ZipReaderTest, ShortZip64ExtraBlocksEndInAnError) {
    // The ZIP64 block claims fewer bytes than the fields at their maximum
    // need, or more than the extra field holds: the fields it cannot supply
    // keep their 32-bit maximum and the read fails cleanly.
    for (const std::uint16_t blockSize : {std::uint16_t{8}, std::uint16_t{0xFFFF}}) {
        SCOPED_TRACE(blockSize);
        Archive a;
        a.entries = {{"META-INF/MANIFEST.MF", kManifest, 8, 0, true}};
        std::string bytes = zipfixture::build(a);
        const std::size_t cen = bytes.rfind(std::string("PK\x01\x02", 4));
        const std::size_t sizeField = cen + 46 + a.entries[0].name.size() + 2;
        bytes[sizeField] = static_cast<char>(blockSize & 0xFF);
        bytes[sizeField + 1] = static_cast<char>(blockSize >> 8);
        ZipFile zip(place(testName(), bytes));
        const Extracted r = extract(zip, "META-INF/MANIFEST.MF");
        EXPECT_EQ(r.error, "ZIP_ReadEntry(" + zip.path() + ", META-INF/MANIFEST.MF) failed");
        EXPECT_EQ(r.stderrText, zip.path() + ": error reading zip file\n");
    }
}

TEST(ZipReaderTest, FolderLookupRetriesWithASlash) {
    ZipFile zip(place(runtimeArchive()));
    ZipFileEntry folder(zip.archive(), "META-INF");
    EXPECT_EQ(folder.entry().name, "META-INF/");
    EXPECT_TRUE(folder.entry().isDirectory());
    folder.release();

    // Without a length there is no retry.
    EXPECT_EQ(ZIP_FindEntry(zip.archive(), "META-INF"), nullptr);
    EXPECT_NE(ZIP_FindEntry(zip.archive(), "META-INF/"), nullptr);
    EXPECT_EQ(ZIP_FindEntry(zip.archive(), "lib/stored.bi", 13), nullptr);

    const std::string path = ZIP_Path(zip.archive());
    EXPECT_EQ(extract(zip, "META-INF").error,
              "Zip entry META-INF from " + path +
                  " is a directory and can't be extracted into memory");
    EXPECT_EQ(extract(zip, "META-INF/MANIFEST").error,
              "ZIP_FindEntry(" + path + ", META-INF/MANIFEST) failed");
}

TEST(ZipReaderTest, MissingManifest) {
    Archive a;
    a.entries = {{"other.txt", "x", 8}};
    ZipFile zip(place(a));
    EXPECT_EQ(extract(zip, "META-INF/MANIFEST.MF").error,
              "ZIP_FindEntry(" + zip.path() + ", META-INF/MANIFEST.MF) failed");

    Archive none;
    ZipFile empty(place("no-entries.zip", zipfixture::build(none)));
    EXPECT_EQ(ZIP_EntryCount(empty.archive()), 0);
    EXPECT_EQ(ZIP_FindEntry(empty.archive(), "META-INF/MANIFEST.MF", 20), nullptr);
}

TEST(ZipReaderTest, NamesWithEqualHashesShareABucket) {
    // 31 * 'A' + 'a' == 31 * 'B' + 'B', and so for longer names built of them.
    Archive a;
    for (const char* name : {"Aa", "BB", "AaAa", "BBBB", "AaBB", "BBAa"}) {
        a.entries.push_back({name, std::string("data of ") + name, 8});
    }
    for (int i = 0; i < 40; ++i) {
        a.entries.push_back({"filler" + std::to_string(i), "f", 0});
    }
    ZipFile zip(place(a));
    for (const auto& e : a.entries) {
        EXPECT_EQ(zip.extractEntryAsUtf8String(e.name), e.data) << e.name;
    }
    EXPECT_EQ(ZIP_FindEntry(zip.archive(), "AB"), nullptr);
}

TEST(ZipReaderTest, BrokenEntryDataFailsTheRead) {
    Entry cut{"cut.txt", repeated(20000), 8};
    cut.cutCompressed = 50;
    Entry cutNoise{"cut-noise.bin", noise(200000), 8};
    cutNoise.cutCompressed = 70000;
    Entry longer{"longer.txt", repeated(20000), 8};
    longer.claimedSize = 1000;  // the stream holds more than claimed
    Entry shorter{"shorter.txt", repeated(20000), 8};
    shorter.claimedSize = 20001;
    Entry pastEnd{"past-end.bin", "stored", 0};
    pastEnd.claimedSize = 100000;
    pastEnd.claimedCompressedSize = 100000;
    // A stored entry whose two sizes differ would hand out the bytes of the
    // records behind it as its content.
    Entry sizesDiffer{"sizes-differ.bin", "stored", 0};
    sizesDiffer.claimedSize = 60;
    Entry badCrcStored{"bad-crc-stored.txt", "stored data", 0};
    badCrcStored.claimedCrc = 0x12345678;
    Entry badCrcDeflated{"bad-crc-deflated.txt", repeated(20000), 8};
    badCrcDeflated.claimedCrc = 0xDEADBEEF;
    Entry badLocal{"bad-local.txt", "x", 8};
    badLocal.localSignature = 0x08074b50;
    Entry garbage{"garbage.txt", "", 0};
    garbage.methodField = 8;
    garbage.data = "\xff\xff\xff\xff not deflate";
    garbage.claimedSize = 50;
    Entry bomb{"claims-3-GB.txt", "tiny", 8};
    bomb.claimedSize = 0xC0000000u;
    const struct {
        Entry entry;
        std::string message;
    } cases[] = {
        {cut, "inflateFully: Unexpected end of stream"},
        {cutNoise, "inflateFully: Unexpected end of stream"},
        {longer, "inflateFully: Unexpected end of stream"},
        {shorter, "inflateFully: Unexpected end of stream"},
        {pastEnd, "ZIP_Read: corrupt zip file: invalid entry size"},
        {sizesDiffer, "invalid CEN header (stored entry sizes differ)"},
        {badCrcStored, "invalid entry CRC (expected 0x12345678 but got 0x99d75511)"},
        {badCrcDeflated, "invalid entry CRC (expected 0xdeadbeef but got 0x" + crcText(repeated(20000)) + ")"},
        {badLocal, "invalid LOC header (bad signature)"},
        {garbage, "inflateFully: invalid block type"},
        {bomb, "inflateFully: Unexpected end of stream"},
    };
    Archive a = runtimeArchive();
    for (const auto& c : cases) {
        a.entries.push_back(c.entry);
    }
    ZipFile zip(place(a));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        const Extracted r = extract(zip, c.entry.name);
        EXPECT_EQ(r.error, "ZIP_ReadEntry(" + zip.path() + ", " + c.entry.name + ") failed");
        EXPECT_EQ(r.stderrText, zip.path() + ": " + c.message + "\n");
    }
    // The archive stays usable.
    EXPECT_EQ(zip.extractEntryAsUtf8String("META-INF/MANIFEST.MF"), kManifest);
}

TEST(ZipReaderTest, ExtractionLimits) {
    Entry huge{"huge.bin", "x", 0, 0, true};
    huge.claimedSize = 0x100000000ull;
    Entry unnamed{"", "nameless", 8};
    Archive a;
    a.entries = {huge, unnamed};
    ZipFile zip(place(a));
    EXPECT_EQ(extract(zip, "huge.bin").error,
              "Zip entry huge.bin from " + zip.path() +
                  " archive is too large to be extracted into memory");
    EXPECT_EQ(extract(zip, "").error, "Unexpected empty name of zip entry  from " + zip.path());
}

TEST(ZipReaderTest, LowLevelReads) {
    const Archive a = runtimeArchive();
    ZipFile zip(place(a));
    ZipArchive* z = zip.archive();

    ZipEntryPtr stored = ZIP_FindEntry(z, "lib/stored.bin");
    ASSERT_NE(stored, nullptr);
    EXPECT_LE(stored->pos, 0);  // local header not read yet
    char part[10];
    EXPECT_EQ(ZIP_Read(z, stored.get(), 4990, part, 100), 10);
    EXPECT_EQ(std::string(part, 10), a.entries[2].data.substr(4990));
    EXPECT_GT(stored->pos, 0);
    EXPECT_EQ(ZIP_Read(z, stored.get(), 0, part, 0), 0);
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{5000}}) {
        EXPECT_EQ(ZIP_Read(z, stored.get(), bad, part, 1), -1);
        EXPECT_EQ(ZIP_LastMessage(z), "ZIP_Read: specified offset out of range");
    }

    ZipEntryPtr manifest = ZIP_FindEntry(z, "META-INF/MANIFEST.MF");
    ASSERT_NE(manifest, nullptr);
    std::string data(manifest->size, '\0');
    std::string name(manifest->name.size() + 1, '\x7f');
    EXPECT_TRUE(ZIP_ReadEntry(z, manifest, data.data(), name.data()));
    EXPECT_EQ(manifest, nullptr);  // released
    EXPECT_EQ(data, kManifest);
    EXPECT_EQ(name, std::string("META-INF/MANIFEST.MF") + '\0');

    // An empty entry needs no buffer at all.
    ZipEntryPtr empty = ZIP_FindEntry(z, "empty.txt");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->method, kZipDeflated);
    EXPECT_TRUE(ZIP_ReadEntry(z, empty, nullptr, nullptr));

    ZipEntryPtr byIndex = ZIP_GetEntry(z, 3);
    ASSERT_NE(byIndex, nullptr);
    EXPECT_EQ(byIndex->name, "lib/large.txt");
    EXPECT_EQ(byIndex->method, kZipDeflated);
    EXPECT_EQ(ZIP_GetEntry(z, 6), nullptr);
    EXPECT_EQ(ZIP_GetEntry(z, -1), nullptr);
}

TEST(ZipReaderTest, ReleasedEntryIsKeptForTheNextLookUpOfItsName) {
    const Archive a = runtimeArchive();
    ZipFile zip(place(a));
    ZipArchive* z = zip.archive();

    ZipEntryPtr stored = ZIP_FindEntry(z, "lib/stored.bin");
    ASSERT_NE(stored, nullptr);
    char byte;
    ASSERT_EQ(ZIP_Read(z, stored.get(), 0, &byte, 1), 1);
    const ZipEntry* kept = stored.get();
    const std::int64_t dataPos = stored->pos;
    ASSERT_GT(dataPos, 0);
    ZIP_FreeEntry(z, std::move(stored));

    // Another name does not take it.
    const ZipEntryPtr other = ZIP_FindEntry(z, "lib/large.txt");
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other.get(), kept);
    EXPECT_LE(other->pos, 0);

    // Its own name does, local header already read; the cache is then empty.
    const ZipEntryPtr again = ZIP_FindEntry(z, "lib/stored.bin");
    EXPECT_EQ(again.get(), kept);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->pos, dataPos);
    const ZipEntryPtr fresh = ZIP_FindEntry(z, "lib/stored.bin");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh.get(), kept);
    EXPECT_LE(fresh->pos, 0);

    // Extraction gives its entry back to the cache.
    EXPECT_EQ(zip.extractEntryAsUtf8String("META-INF/MANIFEST.MF"), kManifest);
    const ZipEntryPtr extracted = ZIP_FindEntry(z, "META-INF/MANIFEST.MF");
    ASSERT_NE(extracted, nullptr);
    EXPECT_GT(extracted->pos, 0);
}

TEST(ZipReaderTest, ReleasedEntryCannotBeUsed) {
    ZipFile zip(place(runtimeArchive()));
    ZipFileEntry entry(zip.archive(), "META-INF/MANIFEST.MF");
    EXPECT_EQ(entry.entry().size, kManifest.size());
    entry.release();
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                entry.entry();
            } else {
                entry.release();
            }
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(plainMessage(e), "Can't use ZipFileEntry instance if relase() was called");
        }
    }
}

TEST(ZipReaderTest, ArchivesAreSharedByPath) {
    const std::string path = place(runtimeArchive());
    {
        auto first = std::make_unique<ZipFile>(path);
        ZipFile second(path);
        EXPECT_EQ(first->archive(), second.archive());
        first.reset();
        EXPECT_TRUE(ZIP_IsOpen(path));
        EXPECT_EQ(second.extractEntryAsUtf8String("META-INF/MANIFEST.MF"), kManifest);
    }
    EXPECT_FALSE(ZIP_IsOpen(path));

    // An archive is shared by at most 0xFFFF references.
    std::vector<ZipArchive*> refs;
    for (std::uint32_t i = 0; i < kZipMaxShares; ++i) {
        refs.push_back(ZIP_Open(path, nullptr));
        ASSERT_EQ(refs.back(), refs.front());
    }
    ZipArchive* another = ZIP_Open(path, nullptr);
    EXPECT_NE(another, nullptr);
    EXPECT_NE(another, refs.front());
    closeArchive(another);
    for (ZipArchive* z : refs) {
        closeArchive(z);
    }
    EXPECT_FALSE(ZIP_IsOpen(path));
}

TEST(ZipReaderTest, ConcurrentExtractionFromOneArchive) {
    const Archive a = runtimeArchive();
    const std::string path = place(a);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ZipFile zip(path);
            for (int i = 0; i < 20; ++i) {
                const auto& e = a.entries[1 + (t + i) % 5];
                if (zip.extractEntryAsUtf8String(e.name) != e.data) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(ZIP_IsOpen(path));
}

TEST(ZipReaderTest, MemorySource) {
    const Archive a = runtimeArchive();
    ZipFile zip(makeMemoryZipSource(zipfixture::build(a)), "memory");
    EXPECT_EQ(zip.extractEntryAsUtf8String("lib/large.txt"), a.entries[3].data);
    EXPECT_FALSE(ZIP_IsOpen("memory"));
    try {
        ZipFile bad(makeMemoryZipSource(""), "nothing");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(plainMessage(e), "ZIP_Open(nothing) failed. Error: Zip file open error");
    }
}

}  // namespace
