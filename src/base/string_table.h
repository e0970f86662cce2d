#pragma once
// Localised strings compiled into the program, by numeric id, for the
// eleven user-interface languages. English is the fallback.

#include <optional>
#include <string>
#include <string_view>

class StringResource {
public:
    // The entry in the current thread's language; English when that language
    // lacks it; empty when no language has it.
    static std::string string(unsigned id);
    static std::string string(unsigned id, std::string_view locale);

    // The language used by string(id) on this thread ("en", "de", "pt_BR",
    // ...). Starts as the process's current locale.
    static void setThreadLanguage(std::string locale);
    static std::string threadLanguage();

    // Speaks `locale` on this thread until the object goes, then the
    // language before it: a window in its own language runs its boxes so.
    class ThreadLanguageScope {
    public:
        explicit ThreadLanguageScope(std::string locale);
        ~ThreadLanguageScope();
        ThreadLanguageScope(const ThreadLanguageScope&) = delete;
        ThreadLanguageScope& operator=(const ThreadLanguageScope&) = delete;

    private:
        std::optional<std::string> saved_;
    };
};
