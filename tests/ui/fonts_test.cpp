// Every character the pages and the program's boxes can show is drawn by an
// installed font: no language shows boxes instead of text.

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_table_data.h"
#include "ui/resources.h"

namespace {

const char* kLocales[] = {"de", "en",    "es", "fr",    "it",   "ja",
                          "ko", "pt_br", "sv", "zh_cn", "zh_tw"};
const char* kPages[] = {"welcome", "change_folder", "progress", "error"};

// The code points of a UTF-8 text; a malformed sequence fails the test.
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80           ? 0
                          : (lead >> 5) == 0x6  ? 1
                          : (lead >> 4) == 0xE  ? 2
                          : (lead >> 3) == 0x1E ? 3
                                                : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
            ADD_FAILURE() << "bad UTF-8 in " << text;
            return out;
        }
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += 1 + static_cast<std::size_t>(extra);
    }
    return out;
}

// What the installed fonts draw between them.
struct Coverage {
    Coverage() {
        FcInit();
        std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(),
                                                                        FcPatternDestroy);
        std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
            FcObjectSetBuild(FC_CHARSET, nullptr), FcObjectSetDestroy);
        FcFontSet* fonts = FcFontList(nullptr, pattern.get(), objects.get());
        if (fonts == nullptr) {
            return;
        }
        for (int i = 0; i < fonts->nfont; ++i) {
            FcCharSet* set = nullptr;
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &set) == FcResultMatch) {
                FcCharSetMerge(all.get(), set, nullptr);
            }
        }
        FcFontSetDestroy(fonts);
    }
    bool has(char32_t c) const { return FcCharSetHasChar(all.get(), c) != FcFalse; }

    std::unique_ptr<FcCharSet, decltype(&FcCharSetDestroy)> all{FcCharSetCreate(),
                                                                FcCharSetDestroy};
};

// The characters of `text` no installed font draws, as U+XXXX.
std::string missing(const Coverage& fonts, std::string_view text) {
    std::string out;
    for (const char32_t c : codePoints(text)) {
        if (c >= 0x20 && !fonts.has(c)) {
            char name[16];
            std::snprintf(name, sizeof name, " U+%04X", static_cast<unsigned>(c));
            if (out.find(name) == std::string::npos) {
                out += name;
            }
        }
    }
    return out;
}

TEST(FontsTest, EveryStringOfEveryTableHasAnInstalledFont) {
    const Coverage fonts;
    // The pages' string tables: the texts between the tags.
    for (const char* page : kPages) {
        for (const char* locale : kLocales) {
            const std::string name = std::string(page) + "_" + locale + ".wxl";
            const auto table = ui::Resources::find(name);
            ASSERT_TRUE(table) << name;
            EXPECT_EQ(missing(fonts, table->data), "") << name;
        }
    }
    // The program's string tables (message boxes, the folder chooser).
    std::size_t count = 0;
    const string_tables::Table* tables = string_tables::all(&count);
    ASSERT_EQ(count, 11u);
    for (std::size_t t = 0; t < count; ++t) {
        for (std::size_t i = 0; i < tables[t].count; ++i) {
            EXPECT_EQ(missing(fonts, tables[t].entries[i].text), "")
                << tables[t].locale << " " << tables[t].entries[i].id;
        }
    }
}

}  // namespace
