#pragma once
// GUIDs: generation, the braced upper-case text form and parsing.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class Guid {
public:
    Guid() = default;  // the null GUID
    // A new random (version 4) GUID. Throws "CoCreateGuid() failed".
    static Guid generate();
    // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (any case). Throws
    // std::runtime_error "IIDFromString(<text>) failed".
    explicit Guid(std::string_view text);

    // "{6B29FC40-CA47-1067-B31D-00DD010662DA}"
    std::string toString() const;
    bool isNull() const noexcept;
    bool operator==(const Guid&) const = default;

    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
};
