#pragma once
// Decoding of LZMA-alone streams (a 13-byte header: properties, dictionary
// size, 64-bit uncompressed size or all ones for "unknown", then the data),
// the form the vendor serves its packages in. Decoding is streamed into a new
// file; nothing is ever written over an existing one.

#include <cstdint>
#include <string>
#include <string_view>

struct LzmaDecodeLimits {
    // Output allowed when the header does not give the size.
    std::uint64_t maxUnknownSize = std::uint64_t{4} << 30;
    // Decoder memory (dictionary) allowed.
    std::uint64_t maxMemory = std::uint64_t{256} << 20;
};

// Decodes the stream in `source` into `target` (Windows paths), which is
// created exclusively (an existing file or link there fails with 80) and
// flushed to disk when complete. The output must be exactly the size the
// header gives, the stream must end where the file ends, and nothing may be
// left over. Returns 0, or a Win32 code with `message` saying what failed;
// on failure `target` is removed.
unsigned long decodeLzmaAloneFile(std::string_view source, std::string_view target,
                                  const LzmaDecodeLimits& limits, std::string* message);
