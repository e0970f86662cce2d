#include "base/guid.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/errors.h"

Guid Guid::generate() {
    std::array<std::uint8_t, 16> bytes{};
    try {
        std::random_device rd;
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            const std::uint32_t r = rd();
            for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
        }
    } catch (const std::exception& e) {
        KDS_THROW(std::runtime_error, std::string("CoCreateGuid() failed: ") + e.what());
    }
    Guid g;
    g.data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
              static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    g.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4, RFC 4122 variant.
    g.data3 = static_cast<std::uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
    for (std::size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
    return g;
}

Guid::Guid(std::string_view text) {
    auto fail = [&] {
        KDS_THROW(std::runtime_error, "IIDFromString(" + std::string(text) + ") failed");
    };
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') fail();
    std::uint64_t parts[5] = {};
    const std::size_t lengths[5] = {8, 4, 4, 4, 12};
    std::size_t pos = 1;
    for (int p = 0; p < 5; ++p) {
        for (std::size_t i = 0; i < lengths[p]; ++i, ++pos) {
            const char c = text[pos];
            int v = 0;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            else fail();
            parts[p] = parts[p] << 4 | static_cast<std::uint64_t>(v);
        }
        if (p < 4 && text[pos++] != '-') fail();
    }
    data1 = static_cast<std::uint32_t>(parts[0]);
    data2 = static_cast<std::uint16_t>(parts[1]);
    data3 = static_cast<std::uint16_t>(parts[2]);
    data4[0] = static_cast<std::uint8_t>(parts[3] >> 8);
    data4[1] = static_cast<std::uint8_t>(parts[3]);
    for (int i = 0; i < 6; ++i) data4[2 + i] = static_cast<std::uint8_t>(parts[4] >> (8 * (5 - i)));
}

std::string Guid::toString() const {
    char buf[39];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1,
                  data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                  data4[6], data4[7]);
    return buf;
}

bool Guid::isNull() const noexcept { return *this == Guid(); }
