#pragma once
// Localised strings compiled into the program, by numeric id, for the
// eleven user-interface languages. English is the fallback.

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
};
