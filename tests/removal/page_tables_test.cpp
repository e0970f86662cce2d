// The removal pages' string tables: all eleven of each page, the same ids in
// every language, each id an element of its page, and the progress format
// with its three placeholders everywhere.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "ui/resources.h"

namespace {

std::set<std::string> ids(std::string_view table) {
    std::set<std::string> out;
    const std::string text(table);
    const std::regex id("<String Id=\"([^\"]+)\">");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it) {
        out.insert((*it)[1]);
    }
    return out;
}

std::string stringOf(std::string_view table, const std::string& id) {
    const std::string text(table);
    const std::string open = "<String Id=\"" + id + "\">";
    const auto from = text.find(open);
    if (from == std::string::npos) return {};
    const auto start = from + open.size();
    return text.substr(start, text.find("</String>", start) - start);
}

TEST(RemovalPageTablesTest, ElevenMatchingTablesPerPage) {
    const char* pages[] = {"kovascrub", "kovascrub_versions", "kovascrub_progress", "kovascrub_complete",
                           "kovascrub_drs"};
    const char* locales[] = {"de", "en", "es", "fr", "it", "ja", "ko", "pt_BR", "sv", "zh_CN", "zh_TW"};
    for (const char* page : pages) {
        const auto html = ui::Resources::find(std::string(page) + ".html");
        ASSERT_TRUE(html) << page;
        const auto english = ui::Resources::find(std::string(page) + "_en.wxl");
        ASSERT_TRUE(english) << page;
        const std::set<std::string> expected = ids(english->data);
        EXPECT_GE(expected.size(), 5u) << page;
        for (const std::string& id : expected) {
            if (id == "lang" || id == "title") continue;
            EXPECT_NE(html->data.find("id=\"" + id + "\""), std::string_view::npos) << page << " " << id;
        }
        for (const char* locale : locales) {
            const auto table = ui::Resources::find(std::string(page) + "_" + locale + ".wxl");
            ASSERT_TRUE(table) << page << " " << locale;
            EXPECT_EQ(ids(table->data), expected) << page << " " << locale;
            if (std::string(page) == "kovascrub_progress") {
                const std::string format = stringOf(table->data, "uninstallStatusFormat");
                for (const char* placeholder : {"%KRT_NAME%", "%NUM%", "%TOTAL%"}) {
                    EXPECT_NE(format.find(placeholder), std::string::npos) << locale << " " << placeholder;
                }
            }
        }
    }
}

}  // namespace
