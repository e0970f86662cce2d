#pragma once
// User-interface languages: the eleven the program carries texts for, and
// how the user's preferences select one of them.

#include <string>
#include <string_view>
#include <vector>

class Locale {
public:
    // Windows language ids (LANGID): primary language in the low 10 bits,
    // sublanguage above.
    static constexpr unsigned primaryLang(unsigned langId) noexcept { return langId & 0x3FF; }
    static constexpr unsigned subLang(unsigned langId) noexcept { return langId >> 10; }

    // The supported locale matching a language id, by full id or primary
    // language. Throws std::runtime_error "unsupported locale langId: <id>".
    static Locale fromLangId(unsigned langId);
    // The supported locale of a short name ("de", "pt_BR", "en") or an
    // alias ("zh" = "zh_CN"); throws std::runtime_error for another name.
    static Locale fromName(std::string_view name);
    static bool isSupported(unsigned langId) noexcept;

    // The user's preferred UI languages in order: each id unchanged and,
    // when it carries a sublanguage, its bare primary language after it.
    // Read from LANGUAGE, then the first of LC_ALL, LC_MESSAGES, LANG;
    // "C" and "POSIX" mean US English; US English closes the list.
    static std::vector<unsigned> preferredLanguages();
    // The first preferred language that is supported; English otherwise.
    static Locale current();

    // A POSIX locale name ("fr_CA.UTF-8", "de", "C") as a language id;
    // 0 when the language is unknown.
    static unsigned langIdFromPosixName(std::string_view name) noexcept;

    // The short name: "en", "de", "es", "fr", "it", "ja", "ko", "pt_BR",
    // "sv", "zh_CN", "zh_TW".
    const std::string& name() const noexcept { return name_; }
    // The name documents choose their blocks by: the alias when the locale
    // has one ("zh" for "zh_CN"), else the short name.
    std::string aliasOrName() const;
    // The id the locale stands for in Windows calls (1033 for English).
    unsigned langId() const noexcept { return langId_; }
    bool operator==(const Locale& other) const noexcept { return name_ == other.name_; }

    // Every supported short name, English first.
    static std::vector<std::string> supportedNames();

private:
    Locale(std::string name, unsigned langId) : name_(std::move(name)), langId_(langId) {}
    std::string name_;
    unsigned langId_;
};
