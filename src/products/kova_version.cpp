#include "products/kova_version.h"

#include <algorithm>

namespace KovaVersionDetails {

namespace {

// One reader of a scheme's suffix: how much of `tail` it consumes (0 for
// nothing) and the number it read, if any.
struct Read {
    std::size_t consumed = 0;
    std::optional<std::uint32_t> value;
};

// A number running from `from` up to the first of `stops` (or the end).
Read numberUpTo(std::string_view tail, std::size_t from, const char* stops) {
    const std::size_t end = std::min(tail.find_first_of(stops, from), tail.size());
    if (const auto value = VersionDetails::tryParseComponent(tail.substr(from, end - from))) {
        return {end, value};
    }
    return {};
}

struct Reader {
    bool required;
    std::size_t minTail;  // shortest tail the reader looks at
    Read (*read)(std::string_view);
    int slot;  // component written, or -1
};

// Runs the readers in order over `tail`, writing into `slots` and counting
// each reader that consumed something. Leaves in `tail` what nobody read.
template <std::size_t K>
void runReaders(const Reader (&readers)[K], std::string_view& tail, std::int32_t* slots,
                std::size_t& count) {
    for (const auto& reader : readers) {
        if (tail.empty()) {
            return;
        }
        Read r;
        if (tail.size() >= reader.minTail) {
            r = reader.read(tail);
        }
        if (r.consumed == 0) {
            if (reader.required) {
                return;
            }
            continue;
        }
        if (reader.slot >= 0 && r.value) {
            slots[reader.slot] = static_cast<std::int32_t>(*r.value);
        }
        ++count;
        tail.remove_prefix(r.consumed);
    }
}

// Judged by its digits alone: a build number too large for its slot must
// stop the skipping and be refused by the build reader, not be skipped as a
// pre-release tag and lost.
bool isBuildSegment(std::string_view segment) {
    return segment.size() > 2 && segment.starts_with("-b") &&
           segment.find_first_not_of("0123456789", 2) == std::string_view::npos;
}

// "0" of "0_60-b27"
Read legacyMinor(std::string_view tail) { return numberUpTo(tail, 0, "_-"); }

// "_60"
Read legacyUpdate(std::string_view tail) {
    if (tail[0] != '_') {
        return {};
    }
    return numberUpTo(tail, 1, "-");
}

// Pre-release tags such as "-ea" before the build segment.
Read legacyPreRelease(std::string_view tail) {
    std::size_t pos = 0;
    while (pos < tail.size() && tail[pos] == '-') {
        const std::size_t end = std::min(tail.find('-', pos + 1), tail.size());
        const std::string_view segment = tail.substr(pos, end - pos);
        if (segment.size() == 1 || isBuildSegment(segment)) {
            break;
        }
        pos = end;
    }
    return {pos, std::nullopt};
}

// "-b27"
Read legacyBuild(std::string_view tail) {
    if (!tail.starts_with("-b")) {
        return {};
    }
    return numberUpTo(tail, 2, "-");
}

// "1" of "1+11" (the security number when only two numbers led)
Read kepSecurity(std::string_view tail) { return numberUpTo(tail, 0, "-+"); }

// ".2" of ".2+5"
Read kepFourth(std::string_view tail) {
    if (tail[0] != '.') {
        return {};
    }
    return numberUpTo(tail, 1, "-+");
}

// "-ea" of "-ea+11"
Read kepPreRelease(std::string_view tail) {
    if (tail[0] != '-') {
        return {};
    }
    return {std::min(tail.find('+', 1), tail.size()), std::nullopt};
}

// "+11"
Read kepBuild(std::string_view tail) {
    if (tail[0] != '+') {
        return {};
    }
    return numberUpTo(tail, 1, "-");
}

// "-anything": the optional part
Read kepOptional(std::string_view tail) {
    if (tail[0] != '-') {
        return {};
    }
    return {tail.size(), std::nullopt};
}

}  // namespace

std::size_t Parser::operator()(std::string_view text, std::size_t& count,
                               std::int32_t* components) const {
    if (count < 6) {
        KDS_THROW(std::length_error, "Insufficient size of destination buffer");
    }
    std::int32_t n[3] = {};
    std::size_t k = 3;
    const std::size_t rest = VersionDetails::Parser{}(text, k, n);
    count = 0;
    if (k == 0 || !(n[0] == 1 || n[0] == 2 || n[0] >= 9)) {
        return text.size();
    }
    // Legacy versions begin "1.<positive>"; the others with their positive
    // leading number (which the check above already saw).
    const std::size_t positive = std::min<std::size_t>(k, n[0] == 1 ? 2 : 1);
    for (std::size_t i = 0; i < positive; ++i) {
        if (n[i] <= 0) {
            if (i == 0) {
                return text.size();
            }
            std::int32_t before[3];
            std::size_t taken = i;
            return VersionDetails::Parser{}(text, taken, before);
        }
    }

    const bool kep223 = n[0] >= 9;
    std::int32_t* slots = components;
    if (kep223) {
        components[0] = kKep223Tag;
        slots = components + 1;
    }
    for (std::size_t i = 0; i < k; ++i) {
        slots[i] = n[i];
        ++count;
    }
    if (rest == 0) {
        return 0;
    }
    if (n[0] == kKovaGfxTag || k < 2) {
        return rest;
    }

    std::string_view tail = text.substr(text.size() - rest);
    const int s = static_cast<int>(k);
    if (!kep223) {
        const Reader legacy[] = {
            {true, 1, legacyMinor, s},
            {false, 1, legacyUpdate, s + 1},
            {false, 1, legacyPreRelease, -1},
            {false, 3, legacyBuild, s + 2},
        };
        runReaders(legacy, tail, slots, count);
    } else if (k == 3) {
        const Reader kep[] = {
            {false, 2, kepFourth, 3},
            {false, 2, kepPreRelease, -1},
            {false, 2, kepBuild, 4},
            {false, 2, kepOptional, -1},
        };
        runReaders(kep, tail, slots, count);
    } else {
        const Reader kep[] = {
            {true, 1, kepSecurity, s},
            {false, 2, kepFourth, s + 1},
            {false, 2, kepPreRelease, -1},
            {false, 2, kepBuild, s + 2},
            {false, 2, kepOptional, -1},
        };
        runReaders(kep, tail, slots, count);
    }
    return tail.size();
}

void Base::throwUnrecognizedVersionType() {
    KDS_THROW(std::logic_error, "unknown version tag");
}

namespace {

std::string atLeastTwoDigits(std::int32_t value) {
    std::string digits = std::to_string(value);
    return digits.size() < 2 ? "0" + digits : digits;
}

}  // namespace

std::string Base::toString() const {
    const auto& c = components();
    std::string out;
    switch (tag()) {
        case kLegacyTag:
            out = std::to_string(c[0]);
            if (c[1] >= 0) {
                out += "." + std::to_string(c[1]);
            }
            if (c[2] >= 0) {
                out += "." + std::to_string(c[2]);
            }
            if (c[3] > 0) {
                out += "_" + atLeastTwoDigits(c[3]);
            }
            if (c[4] > 0) {
                out += "-b" + atLeastTwoDigits(c[4]);
            }
            return out;
        case kKovaGfxTag:
            return std::to_string(c[0]) + "." + std::to_string(c[1]) + "." + std::to_string(c[2]);
        case kKep223Tag:
            out = std::to_string(c[1]);
            if (c[2] >= 0) {
                out += "." + std::to_string(c[2]);
            }
            if (c[3] >= 0) {
                out += "." + std::to_string(c[3]);
            }
            if (c[4] > 0) {
                out += "." + std::to_string(c[4]);
            }
            if (c[5] > 0) {
                out += "+" + std::to_string(c[5]);
            }
            return out;
        default:
            throwUnrecognizedVersionType();
    }
}

Base Base::release() const {
    switch (tag()) {
        case kLegacyTag:
            return truncated(4);
        case kKep223Tag:
            return truncated(5);
        default:
            throwUnrecognizedVersionType();
    }
}

}  // namespace KovaVersionDetails
