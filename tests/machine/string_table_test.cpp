#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/locale.h"
#include "base/string_table.h"
#include "base/string_table_data.h"

namespace {

TEST(StringTableTest, EnglishTextsAreTheQuotedOnes) {
    const std::pair<unsigned, const char*> cases[] = {
        {3073, "Kova Installation Not Completed"},
        {3500, "Kova Setup"},
        {3501, "Are you sure you want to cancel Kova %s installation?"},
        {2004, "Error - Kova Installer"},
        {118, "Kova Install in Progress"},
        {2010, "Estimated time left: %.0f sec"},
    };
    for (const auto& [id, text] : cases) {
        EXPECT_EQ(StringResource::string(id, "en"), text) << id;
    }
}

TEST(StringTableTest, MissingEntriesFallBackToEnglishThenEmpty) {
    EXPECT_EQ(StringResource::string(3073, "xx"), "Kova Installation Not Completed");
    EXPECT_EQ(StringResource::string(999999, "de"), "");
    EXPECT_EQ(StringResource::string(999999, "en"), "");
}

TEST(StringTableTest, ThreadLanguageIsPerThread) {
    StringResource::setThreadLanguage("en");
    std::string other;
    std::thread t([&] {
        StringResource::setThreadLanguage("de");
        other = StringResource::threadLanguage();
    });
    t.join();
    EXPECT_EQ(other, "de");
    StringResource::setThreadLanguage("de");
    EXPECT_EQ(StringResource::string(3073), "Kova-Installation nicht abgeschlossen");
    StringResource::setThreadLanguage("zh");
    EXPECT_EQ(StringResource::string(2050), "\xe6\x97\xa0\xe6\xb3\x95\xe9\x87\x8d\xe6\x96\xb0\xe5\xae\x89\xe8\xa3\x85");
    StringResource::setThreadLanguage("en");
    EXPECT_EQ(StringResource::threadLanguage(), "en");
    EXPECT_EQ(StringResource::string(3500), "Kova Setup");
}

// Every language carries every English id, with the same printf
// placeholders in the same order, so a translated format never reads the
// wrong argument.
std::string placeholders(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        std::size_t j = i + 1;
        while (j < s.size() && std::string_view("0123456789.-+ #").find(s[j]) != std::string::npos) {
            ++j;
        }
        if (j < s.size()) out += s.substr(i, j - i + 1) + ",";
        i = j;
    }
    return out;
}

TEST(StringTableTest, TranslationsAreCompleteWithTheSamePlaceholders) {
    std::size_t n = 0;
    const string_tables::Table* tables = string_tables::all(&n);
    ASSERT_EQ(n, 11u);
    std::set<std::string> locales;
    for (std::size_t t = 0; t < n; ++t) {
        locales.insert(tables[t].locale);
        std::set<unsigned> ids;
        for (std::size_t i = 0; i < tables[t].count; ++i) {
            ids.insert(tables[t].entries[i].id);
            const std::string english = StringResource::string(tables[t].entries[i].id, "en");
            EXPECT_FALSE(english.empty()) << tables[t].locale << " has unknown id "
                                          << tables[t].entries[i].id;
            EXPECT_EQ(placeholders(tables[t].entries[i].text), placeholders(english))
                << tables[t].locale << " id " << tables[t].entries[i].id;
        }
        EXPECT_EQ(ids.size(), tables[t].count) << tables[t].locale << " repeats an id";
        EXPECT_EQ(tables[t].count, string_tables::kEnglish.count) << tables[t].locale;
    }
    for (const auto& name : Locale::supportedNames()) {
        EXPECT_TRUE(locales.count(name)) << name;
    }
}

}  // namespace
