#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "products/kova_version.h"
#include "products/version.h"

namespace {

using Six = std::array<std::int32_t, 6>;

// The message of a KdsError<E> without the throw-site decoration.
template <class E>
std::string plainMessage(const E& e) {
    return e.E::what();
}

// Runs `f`, expecting an E whose undecorated message is `expected`.
template <class E, class F>
void expectError(F&& f, const std::string& expected, const std::string& context) {
    try {
        f();
        ADD_FAILURE() << context << ": no exception, expected " << expected;
    } catch (const E& e) {
        EXPECT_EQ(plainMessage<E>(e), expected) << context;
        // Thrown with its location: "file(line) at function(): message".
        EXPECT_TRUE(std::string(e.what()).ends_with("(): " + expected)) << e.what();
    }
}

TEST(KovaVersionTest, ParsesEverySchemeIntoItsComponents) {
    const struct {
        const char* text;
        Six components;
    } cases[] = {
        {"1.8.0_60-b27", {1, 8, 0, 60, 27, 0}},
        {"1.8.0_60-ea-b27", {1, 8, 0, 60, 27, 0}},
        {"1.8.0-ea", {1, 8, 0, 0, 0, 0}},
        {"1.8.0", {1, 8, 0, 0, 0, 0}},
        {"1.8.0_05-b09", {1, 8, 0, 5, 9, 0}},
        {"1.6.0_45", {1, 6, 0, 45, 0, 0}},
        {"1.7.0-b147", {1, 7, 0, 0, 147, 0}},
        {"1.8.0_60-rc-beta-b27", {1, 8, 0, 60, 27, 0}},
        {"2.2.40", {2, 2, 40, 0, 0, 0}},
        {"2.0.1", {2, 0, 1, 0, 0, 0}},
        {"9.0.1+11", {3, 9, 0, 1, 0, 11}},
        {"9.0.1.2+5", {3, 9, 0, 1, 2, 5}},
        {"9.0.1", {3, 9, 0, 1, 0, 0}},
        {"9.0.1-ea+11", {3, 9, 0, 1, 0, 11}},
        {"9.0.1.2", {3, 9, 0, 1, 2, 0}},
        {"11.0.2+9-LTS", {3, 11, 0, 2, 0, 9}},
        {"17.0.1-ea", {3, 17, 0, 1, 0, 0}},
        {"9.0.1.3-ea+7", {3, 9, 0, 1, 3, 7}},
        {"2147483647.0.0", {3, 2147483647, 0, 0, 0, 0}},
        // "-b" without a number is a pre-release tag like "-ea".
        {"1.8.0_60-b", {1, 8, 0, 60, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KovaVersion v(c.text);
        EXPECT_EQ(v.components(), c.components);
        EXPECT_EQ(v.text(), c.text);
    }
}

TEST(KovaVersionTest, RejectsWithTheCountOfUnrecognisedCharacters) {
    const struct {
        const char* text;
        std::size_t left;
    } cases[] = {
        {"1.8.0_60x", 4},   // the update suffix is not consumed
        {"2.2.40-b12", 6},  // the graphics toolkit takes no suffix
        {"5.0.1", 5},       // not a product version at all
        {"0.9.1", 5},
        {"1.0.2", 4},       // legacy needs a positive second number
        {"1.8.0.1", 2},
        {"9+11", 4},
        {"1.8.0_60-b27-x", 2},
        {"1.8.0-", 1},
        {"1.8.0--b27", 5},
        {"9.0.1+x", 2},
        {"x", 1},
        // Components that do not fit a signed 32-bit slot are not numbers.
        {"2147483648.0.0", 14},
        {"1.8.0_2147483648", 11},
        {"9.0.1+4294967296", 11},
        {"9.0.4294967297", 10},
        // An oversized build is refused, not skipped as a pre-release tag.
        {"1.8.0_60-b2147483648", 12},
        {"1.8.0-ea-b2147483648", 12},
        {"9.0.1-ea+2147483648", 11},
    };
    for (const auto& c : cases) {
        expectError<std::runtime_error>(
            [&] { KovaVersion v(c.text); },
            std::string("Failed to parse [") + c.text +
                "] version string completely. Number of unrecognised characters is " +
                std::to_string(c.left),
            c.text);
    }
}

TEST(KovaVersionTest, RejectsTooShortTexts) {
    for (const char* text : {"1.8", "9", "9.0", "2.2", "1", ""}) {
        expectError<std::runtime_error>(
            [&] { KovaVersion v(text); },
            std::string("Failed to parse [") + text + "] version string. The string is too short",
            text);
    }
}

TEST(KovaVersionTest, OrdersAcrossSchemesAndAbsentComponentsFirst) {
    const std::vector<KovaVersion> chain = {
        KovaVersion("1.8.0_60-b27").release(),
        KovaVersion("1.8.0_60-b00"),
        KovaVersion("1.8.0_60-b27"),
        KovaVersion("1.8.0_65-b17"),
        KovaVersion("2.2.40"),
        KovaVersion("9.0.1"),
        KovaVersion("9.0.1+11"),
        KovaVersion("9.0.1.2"),
        KovaVersion("10.0.0"),
    };
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(chain[i], chain[i + 1]);
        EXPECT_FALSE(chain[i + 1] < chain[i]);
        EXPECT_NE(chain[i], chain[i + 1]);
    }
    // Equality ignores the text.
    EXPECT_EQ(KovaVersion("1.8.0_05-b09"), KovaVersion("1.8.0_5-b9"));
    EXPECT_EQ(KovaVersion("9.0.1-ea+11"), KovaVersion("9.0.1+11"));
}

TEST(KovaVersionTest, PrintsBackInTheProductsForm) {
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"1.8.0_60-b27", "1.8.0_60-b27"},
        {"1.8.0_05-b09", "1.8.0_05-b09"},
        {"1.8.0_5-b9", "1.8.0_05-b09"},
        {"1.8.0", "1.8.0"},
        {"1.8.0-ea", "1.8.0"},
        {"1.7.0-b147", "1.7.0-b147"},
        {"2.2.40", "2.2.40"},
        {"9.0.1+11", "9.0.1+11"},
        {"9.0.1.2+5", "9.0.1.2+5"},
        {"9.0.1", "9.0.1"},
        {"9.0.1-ea+11", "9.0.1+11"},
    };
    for (const auto& c : cases) {
        const KovaVersion v(c.text);
        EXPECT_EQ(v.toString(), c.printed) << c.text;
        EXPECT_EQ(KovaVersion(v.toString()), v) << c.text;  // round trip
    }
}

TEST(KovaVersionTest, ReleaseAndTruncation) {
    const KovaVersion legacy("1.8.0_60-b27");
    EXPECT_EQ(legacy.release().components(), (Six{1, 8, 0, 60, -1, -1}));
    EXPECT_EQ(legacy.release().toString(), "1.8.0_60");
    EXPECT_EQ(legacy.release().countComponents(), 4u);
    EXPECT_EQ(legacy.countComponents(), 6u);

    const KovaVersion kep("9.0.1.2+5");
    EXPECT_EQ(kep.release().components(), (Six{3, 9, 0, 1, 2, -1}));
    EXPECT_EQ(kep.release().toString(), "9.0.1.2");
    EXPECT_EQ(kep.release().countComponents(), 5u);

    // Family keys: two, three and four leading components.
    const struct {
        std::size_t first;
        const char* printed;
        std::size_t count;
    } cases[] = {{2, "1.8", 2}, {3, "1.8.0", 3}, {4, "1.8.0_60", 4}, {1, "1", 1}};
    for (const auto& c : cases) {
        const KovaVersion key = legacy.truncated(c.first);
        EXPECT_EQ(key.toString(), c.printed);
        EXPECT_EQ(key.countComponents(), c.count);
    }
    EXPECT_EQ(KovaVersion("9.0.1+11").truncated(3).toString(), "9.0");

    expectError<std::logic_error>([] { KovaVersion("2.2.40").release(); }, "unknown version tag",
                                  "release of the graphics toolkit");
    expectError<std::logic_error>([] { KovaVersion().toString(); }, "unknown version tag",
                                  "print of a new value");
}

TEST(KovaVersionTest, NewValueIsAllZero) {
    const KovaVersion v;
    EXPECT_EQ(v.components(), Six{});
    EXPECT_EQ(v.text(), "");
    EXPECT_EQ(v.countComponents(), 6u);
}

TEST(KovaVersionTest, FailedInitKeepsTheOldValue) {
    KovaVersion v("9.0.1+11");
    EXPECT_THROW(v.init("1.8.0_60x"), std::runtime_error);
    EXPECT_EQ(v.toString(), "9.0.1+11");
    EXPECT_EQ(v.text(), "9.0.1+11");
}

TEST(SpecializedVersionTest, AcceptsItsSchemeOnly) {
    EXPECT_EQ(LegacyVersion(KovaVersion("1.8.0_60-b27")).toString(), "1.8.0_60-b27");
    EXPECT_EQ(KovaGfxVersion("2.2.40").tag(), 2);
    EXPECT_EQ(Kep223Version("9.0.1+11").component(5), 11);
    // It parses the text again: a truncated value comes back whole.
    EXPECT_EQ(LegacyVersion(KovaVersion("1.8.0_60-b27").release()).component(4), 27);

    const struct {
        const char* text;
        int scheme;  // 1 legacy, 2 graphics toolkit, 3 Kep223
        const char* suffix;
    } cases[] = {
        {"1.8.0_60-b27", 3, " is not recognized as a Kep223 Kova version string"},
        {"9.0.1", 1, " is not recognized as a legacy Kova version string"},
        {"9.0.1", 2, " is not recognized as a KovaGfx Kova version string"},
        {"2.2.40", 1, " is not recognized as a legacy Kova version string"},
    };
    for (const auto& c : cases) {
        const KovaVersion v(c.text);
        expectError<std::runtime_error>(
            [&] {
                if (c.scheme == 1) {
                    LegacyVersion s(v);
                } else if (c.scheme == 2) {
                    KovaGfxVersion s(v);
                } else {
                    Kep223Version s(v);
                }
            },
            std::string(c.text) + c.suffix, c.text);
    }
}

TEST(VersionDetailsTest, FourPartVersions) {
    const FourPartVersion v("2.8.60.27");
    EXPECT_EQ(v.components(), (std::array<std::int32_t, 4>{2, 8, 60, 27}));
    EXPECT_LT(FourPartVersion("2.8.60.27"), FourPartVersion("2.8.60.28"));
    EXPECT_LT(FourPartVersion("2.8.60.27"), FourPartVersion("10.0.0.0"));
    expectError<std::runtime_error>([] { FourPartVersion v("2.8.60"); },
                                    "Failed to parse [2.8.60] version string. The string is too short",
                                    "three parts");
    expectError<std::runtime_error>(
        [] { FourPartVersion v("2.8.60.27.1"); },
        "Failed to parse [2.8.60.27.1] version string completely. Number of unrecognised "
        "characters is 2",
        "five parts");
    expectError<std::runtime_error>(
        [] { FourPartVersion v("2.8.60.2147483648"); },
        "Failed to parse [2.8.60.2147483648] version string completely. Number of unrecognised "
        "characters is 10",
        "component beyond 2^31 - 1");
    EXPECT_EQ(FourPartVersion("2147483647.0.0.0").component(0), 2147483647);
}

TEST(VersionDetailsTest, ParserSplitsAtDots) {
    const struct {
        const char* text;
        std::size_t capacity;
        std::size_t count;
        std::size_t left;
        std::vector<std::int32_t> values;
    } cases[] = {
        {"9.0.1.2", 3, 3, 2, {9, 0, 1}},
        {"1.8.0_60", 3, 2, 4, {1, 8}},
        {"1.8.", 3, 2, 0, {1, 8}},
        {"", 3, 0, 0, {}},
        {".5", 3, 0, 2, {}},
        {"7", 1, 1, 0, {7}},
        {"7.8", 1, 1, 2, {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::int32_t out[4] = {-5, -5, -5, -5};
        std::size_t count = c.capacity;
        EXPECT_EQ(VersionDetails::Parser{}(c.text, count, out), c.left);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(std::vector<std::int32_t>(out, out + count), c.values);
    }
}

TEST(VersionDetailsTest, ParserErrors) {
    std::int32_t out[6];
    expectError<std::length_error>(
        [&] {
            std::size_t count = 0;
            VersionDetails::Parser{}("1.2", count, out);
        },
        "Destination buffer can't be empty", "generic parser");
    expectError<std::length_error>(
        [&] {
            std::size_t count = 5;
            KovaVersionDetails::Parser{}("1.8.0", count, out);
        },
        "Insufficient size of destination buffer", "product parser");
}

TEST(VersionDetailsTest, ParseComponent) {
    EXPECT_EQ(VersionDetails::parseComponent("0"), 0u);
    EXPECT_EQ(VersionDetails::parseComponent("007"), 7u);
    EXPECT_EQ(VersionDetails::parseComponent("2147483647"), 2147483647u);
    for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1a", "2147483648", "99999999999999999999"}) {
        expectError<std::runtime_error>([&] { VersionDetails::parseComponent(bad); },
                                        std::string("Failed to recognize version component in [") +
                                            bad + "]",
                                        bad);
    }
}

}  // namespace
