// The dialog font: the user's country decides before the system's age, so a
// Korean, Chinese or Taiwanese user on an old system still gets a face of
// that script.

#include "base/all_utils.h"

#include <gtest/gtest.h>

namespace {

TEST(DialogFontTest, CountryFirstThenTheFaceTheSystemCarries) {
    const struct {
        const char* country;
        int osLevel;
        const char* face;
    } cases[] = {
        {"Japan", 1, "MS UI Gothic"}, {"japan", 6, "MS UI Gothic"},
        {"Korea", 1, "Gulim"},  // XP has no Malgun Gothic, but a Korean face
        {"Korea", 0, "Gulim"},        {"KOREA", 2, "Malgun Gothic"},
        {"China", 1, "SimHei"},       {"China", 5, "Microsoft YaHei"},
        {"Taiwan", 1, "PMingLiU"},    {"Taiwan", 3, "Microsoft JhengHei"},
        {"Germany", 1, "Helio Sans"}, {"Germany", 6, "Segoe UI"},
        {"", 4, "Segoe UI"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AllUtils::dialogFontFace(c.country, c.osLevel), c.face)
            << c.country << " at level " << c.osLevel;
    }
}

}  // namespace
