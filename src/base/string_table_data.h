#pragma once
// The compiled-in string tables, one per user-interface language.

#include <cstddef>

namespace string_tables {

struct Entry {
    unsigned id;
    const char* text;
};

struct Table {
    const char* locale;  // "en", "de", ..., "zh_TW"
    const Entry* entries;
    std::size_t count;
};

// Every language's table; English is first.
const Table* all(std::size_t* count) noexcept;

extern const Table kEnglish;
extern const Table kGerman;
extern const Table kSpanish;
extern const Table kFrench;
extern const Table kItalian;
extern const Table kJapanese;
extern const Table kKorean;
extern const Table kPortugueseBrazil;
extern const Table kSwedish;
extern const Table kChineseSimplified;
extern const Table kChineseTraditional;

}  // namespace string_tables

// The vendor's pages quoted in the texts are build settings.
#ifndef KOVA_SYSTEM_REQUIREMENTS_URL
#define KOVA_SYSTEM_REQUIREMENTS_URL "https://www.corvid.example/kova/system-requirements.html"
#endif
#ifndef KOVA_DOWNLOAD_HELP_URL
#define KOVA_DOWNLOAD_HELP_URL "https://www.corvid.example/kova/download-help.html"
#endif
