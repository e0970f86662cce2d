#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/locale.h"

namespace {

// Sets the locale variables for one test and restores them afterwards.
class LocaleEnv {
public:
    LocaleEnv(const char* language, const char* lcAll, const char* lcMessages, const char* lang) {
        set("LANGUAGE", language);
        set("LC_ALL", lcAll);
        set("LC_MESSAGES", lcMessages);
        set("LANG", lang);
    }
    ~LocaleEnv() {
        for (auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct SelectionCase {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
};

TEST(LocaleTest, SelectsTheFirstSupportedPreference) {
    const SelectionCase cases[] = {
        {nullptr, nullptr, nullptr, nullptr, "en"},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de"},
        {nullptr, nullptr, nullptr, "C", "en"},
        {nullptr, "POSIX", nullptr, "de_DE.UTF-8", "en"},
        {"fr_CA:en_US", nullptr, nullptr, "de_DE.UTF-8", "fr"},
        {"fr_CA:en_US", "C", nullptr, nullptr, "en"},  // LANGUAGE ignored under C
        {nullptr, "ja_JP.UTF-8", "ko_KR.UTF-8", "de_DE", "ja"},
        {nullptr, nullptr, "ko_KR.UTF-8", "de_DE", "ko"},
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "pt_BR"},
        {nullptr, nullptr, nullptr, "pt_PT.UTF-8", "pt_BR"},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zh_TW"},
        {nullptr, nullptr, nullptr, "zh_HK.UTF-8", "zh_TW"},
        {nullptr, nullptr, nullptr, "zh_SG.UTF-8", "zh_CN"},
        {nullptr, nullptr, nullptr, "zh", "zh_CN"},
        {nullptr, nullptr, nullptr, "es_MX.UTF-8", "es"},
        {nullptr, nullptr, nullptr, "sv_SE.UTF-8@euro", "sv"},
        {"nl_NL:it_IT", nullptr, nullptr, "en_US.UTF-8", "it"},
        {"xx_YY:garbage", nullptr, nullptr, "ru_RU.UTF-8", "en"},
    };
    for (const auto& c : cases) {
        LocaleEnv env(c.language, c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(Locale::current().name(), c.expected)
            << "LANGUAGE=" << (c.language ? c.language : "-") << " LC_ALL="
            << (c.lcAll ? c.lcAll : "-") << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "-")
            << " LANG=" << (c.lang ? c.lang : "-");
    }
}

TEST(LocaleTest, PreferredLanguagesAddBarePrimaryAfterEachId) {
    LocaleEnv env("fr_CA:en_US", nullptr, nullptr, nullptr);
    const std::vector<unsigned> expected = {0x0C0C, 0x0C, 0x0409, 0x09, 0x0409, 0x09};
    EXPECT_EQ(Locale::preferredLanguages(), expected);
}

TEST(LocaleTest, FromLangIdMatchesByFullIdOrPrimaryLanguage) {
    const std::pair<unsigned, const char*> cases[] = {
        {0x0409, "en"}, {0x0809, "en"}, {0x09, "en"},     {0x0407, "de"}, {0x0C0C, "fr"},
        {0x0416, "pt_BR"}, {0x0404, "zh_TW"}, {0x0C04, "zh_TW"}, {0x0804, "zh_CN"},
        {0x04, "zh_CN"}, {0x0411, "ja"},  {0x041D, "sv"},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(Locale::fromLangId(id).name(), name) << std::hex << id;
    }
    try {
        Locale::fromLangId(0x0419);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("unsupported locale langId: 1049")) << e.what();
    }
    EXPECT_EQ(Locale::fromName("zh").name(), "zh_CN");
    EXPECT_EQ(Locale::supportedNames().size(), 11u);
}

}  // namespace
