#pragma once
// Writes small zip archives for tests, including the broken ones a reader
// must refuse: every field a test needs to bend can be set by hand.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zipfixture {

// Raw deflate (no zlib header), as zip entries carry it.
inline std::string deflateRaw(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

struct Entry {
    Entry(std::string name, std::string data, std::uint16_t method = 8, std::uint16_t flags = 0,
          bool zip64 = false)
        : name(std::move(name)), data(std::move(data)), method(method), flags(flags), zip64(zip64) {}

    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflated
    std::uint16_t flags = 0;
    bool zip64 = false;  // sizes and offset in a ZIP64 extra block
    // Bent fields: the method written to the headers, bytes cut from the
    // compressed data, the uncompressed size claimed, the local signature.
    std::optional<std::uint16_t> methodField;
    std::size_t cutCompressed = 0;
    std::optional<std::uint64_t> claimedSize;
    std::optional<std::uint64_t> claimedCompressedSize;
    std::optional<std::uint32_t> claimedCrc;
    std::uint32_t localSignature = 0x04034b50;
};

struct Archive {
    std::vector<Entry> entries;
    std::string prefix;    // bytes before the first local header
    std::string comment;
    std::string trailing;  // bytes after the end record
    std::optional<std::uint32_t> countField;  // entry count in the end record
    bool zip64End = false;  // ZIP64 end record and locator
    // With zip64End: the plain end record keeps its real values, below
    // their maxima, as a tool writing to a stream leaves it.
    bool plainEndFields = false;
    std::optional<std::uint64_t> zip64Count;  // entry count in the ZIP64 record
};

inline void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

inline std::string build(const Archive& a) {
    struct Placed {
        std::uint64_t offset, csize, usize;
        std::uint32_t crc;
    };
    std::string out = a.prefix;
    std::vector<Placed> placed;
    for (const auto& e : a.entries) {
        std::string body = e.method == 8 ? deflateRaw(e.data) : e.data;
        body.resize(body.size() - std::min(e.cutCompressed, body.size()));
        Placed p{out.size() - a.prefix.size(), e.claimedCompressedSize.value_or(body.size()),
                 e.claimedSize.value_or(e.data.size()),
                 e.claimedCrc.value_or(static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))))};
        std::string extra;
        if (e.zip64) {
            put16(extra, 1);
            put16(extra, 16);
            put64(extra, p.usize);
            put64(extra, p.csize);
        }
        put32(out, e.localSignature);
        put16(out, e.zip64 ? 45 : 20);
        put16(out, e.flags);
        put16(out, e.methodField.value_or(e.method));
        put16(out, 0);
        put16(out, 0x21);
        put32(out, p.crc);
        put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(p.csize));
        put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(p.usize));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(extra.size()));
        out += e.name;
        out += extra;
        out += body;
        placed.push_back(p);
    }
    const std::uint64_t cenOffset = out.size() - a.prefix.size();
    const std::size_t cenStart = out.size();
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto& e = a.entries[i];
        const auto& p = placed[i];
        std::string extra;
        if (e.zip64) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, p.usize);
            put64(extra, p.csize);
            put64(extra, p.offset);
        }
        put32(out, 0x02014b50);
        put16(out, 0x031E);
        put16(out, e.zip64 ? 45 : 20);
        put16(out, e.flags);
        put16(out, e.methodField.value_or(e.method));
        put16(out, 0);
        put16(out, 0x21);
        put32(out, p.crc);
        put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(p.csize));
        put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(p.usize));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(extra.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(p.offset));
        out += e.name;
        out += extra;
    }
    const std::uint64_t cenSize = out.size() - cenStart;
    const std::uint64_t count = a.entries.size();
    if (a.zip64End) {
        const std::uint64_t end64 = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, a.zip64Count.value_or(count));
        put64(out, a.zip64Count.value_or(count));
        put64(out, cenSize);
        put64(out, cenOffset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, end64);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    const bool maxima = a.zip64End && !a.plainEndFields;
    const std::uint32_t count16 =
        maxima ? 0xFFFF : a.countField.value_or(static_cast<std::uint32_t>(count));
    put16(out, count16);
    put16(out, count16);
    put32(out, maxima ? 0xFFFFFFFF : static_cast<std::uint32_t>(cenSize));
    put32(out, maxima ? 0xFFFFFFFF : static_cast<std::uint32_t>(cenOffset));
    put16(out, static_cast<std::uint32_t>(a.comment.size()));
    out += a.comment;
    out += a.trailing;
    return out;
}

}  // namespace zipfixture
