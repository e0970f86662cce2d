#include "base/string_table.h"

#include <mutex>
#include <optional>

#include "base/locale.h"
#include "base/logger.h"
#include "base/string_table_data.h"

namespace string_tables {

const Table* all(std::size_t* count) noexcept {
    static const Table tables[] = {
        kEnglish, kGerman, kSpanish, kFrench, kItalian, kJapanese,
        kKorean, kPortugueseBrazil, kSwedish, kChineseSimplified, kChineseTraditional,
    };
    *count = sizeof tables / sizeof tables[0];
    return tables;
}

}  // namespace string_tables

namespace {

const char* lookup(const string_tables::Table& table, unsigned id) noexcept {
    for (std::size_t i = 0; i < table.count; ++i) {
        if (table.entries[i].id == id) {
            return table.entries[i].text;
        }
    }
    return nullptr;
}

const string_tables::Table* tableFor(std::string_view locale) noexcept {
    std::size_t n = 0;
    const string_tables::Table* tables = string_tables::all(&n);
    for (std::size_t i = 0; i < n; ++i) {
        if (locale == tables[i].locale) {
            return &tables[i];
        }
    }
    // Not a short name: perhaps an alias of one.
    try {
        const Locale named = Locale::fromName(locale);
        return named.name() != locale ? tableFor(named.name()) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

const std::string& processLanguage() {
    static const std::string language = [] {
        try {
            return Locale::current().name();
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
            return std::string("en");
        }
    }();
    return language;
}

thread_local std::optional<std::string> tThreadLanguage;

}  // namespace

std::string StringResource::string(unsigned id, std::string_view locale) {
    if (const auto* table = tableFor(locale)) {
        if (const char* text = lookup(*table, id)) {
            return text;
        }
    }
    if (const char* text = lookup(string_tables::kEnglish, id)) {
        return text;
    }
    return {};
}

std::string StringResource::string(unsigned id) { return string(id, threadLanguage()); }

void StringResource::setThreadLanguage(std::string locale) { tThreadLanguage = std::move(locale); }

std::string StringResource::threadLanguage() {
    return tThreadLanguage ? *tThreadLanguage : processLanguage();
}

StringResource::ThreadLanguageScope::ThreadLanguageScope(std::string locale)
    : saved_(tThreadLanguage) {
    tThreadLanguage = std::move(locale);
}

StringResource::ThreadLanguageScope::~ThreadLanguageScope() { tThreadLanguage = std::move(saved_); }
