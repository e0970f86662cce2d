// A locale's alias has one owner: the locale. Every name it hands out leads
// back to the same locale and to its string table.

#include <gtest/gtest.h>

#include "base/locale.h"
#include "base/string_table.h"

namespace {

TEST(LocaleAliasTest, AliasOrNameLeadsBackToTheSameLocale) {
    EXPECT_EQ(Locale::fromName("zh_CN").aliasOrName(), "zh");
    EXPECT_EQ(Locale::fromName("zh").name(), "zh_CN");
    EXPECT_EQ(Locale::fromName("zh_TW").aliasOrName(), "zh_TW");
    EXPECT_EQ(Locale::fromName("pt_BR").aliasOrName(), "pt_BR");
    for (const std::string& name : Locale::supportedNames()) {
        const Locale locale = Locale::fromName(name);
        EXPECT_TRUE(Locale::fromName(locale.aliasOrName()) == locale) << name;
    }
    EXPECT_THROW(Locale::fromName("zh_XX"), std::runtime_error);
    // The string tables follow the same alias.
    EXPECT_EQ(StringResource::string(3073, "zh"), StringResource::string(3073, "zh_CN"));
    EXPECT_NE(StringResource::string(3073, "zh"), StringResource::string(3073, "en"));
}

}  // namespace
