#include <gtest/gtest.h>

#include "base/tstrings.h"

namespace {

TEST(TstringsTest, FormatsAndRefusesANullDestination) {
    EXPECT_EQ(tstrings::format("%s-%d-%.1f", "a", 7, 2.25), "a-7-2.2");
    std::string big(5000, 'x');
    EXPECT_EQ(tstrings::format("[%s]", big.c_str()).size(), 5002u);
    std::string out;
    tstrings::format(&out, "%05d", 42);
    EXPECT_EQ(out, "00042");
    try {
        tstrings::format(nullptr, "%d", 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("Destination buffer can't be NULL"));
    }
}

TEST(TstringsTest, ConvertsBetweenUtf8AndUtf16) {
    const std::u16string wide = u"K\u00f6va \u65e5\U0001F600";
    const std::string narrow = "K\xc3\xb6va \xe6\x97\xa5\xf0\x9f\x98\x80";
    EXPECT_EQ(tstrings::toUtf8(wide), narrow);
    EXPECT_EQ(tstrings::toUtf16(narrow), wide);
    const char* badUtf8[] = {"\xc3", "\xff", "\xc0\x80", "\xed\xa0\x80", "\xe6\x97"};
    for (const char* bad : badUtf8) {
        EXPECT_THROW(tstrings::toUtf16(bad), std::runtime_error) << bad;
    }
    EXPECT_THROW(tstrings::toUtf8(std::u16string(1, char16_t(0xD800))), std::runtime_error);
    EXPECT_THROW(tstrings::toUtf8(std::u16string(1, char16_t(0xDC00))), std::runtime_error);
}

TEST(TstringsTest, CaseHelpersFoldAsciiOnly) {
    EXPECT_EQ(tstrings::toLower("SOFTWARE\\Kova"), "software\\kova");
    EXPECT_EQ(tstrings::toUpper("abc\xc3\xa4"), "ABC\xc3\xa4");
    EXPECT_TRUE(tstrings::equalsIgnoreCase("HKey", "hkEY"));
    EXPECT_FALSE(tstrings::equalsIgnoreCase("a", "ab"));
}

}  // namespace
