#include "base/locale.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/errors.h"
#include "base/logger.h"

namespace {

struct Supported {
    const char* name;
    unsigned langId;                  // the id this locale stands for
    std::vector<unsigned> fullIds;    // matched exactly
    unsigned primary;                 // matched by primary language; 0 none
    const char* alias = nullptr;      // the other name callers and documents use
};

const std::vector<Supported>& supported() {
    static const std::vector<Supported> table = {
        {"en", 0x0409, {}, 0x09},
        {"de", 0x0407, {}, 0x07},
        {"es", 0x0C0A, {}, 0x0A},
        {"fr", 0x040C, {}, 0x0C},
        {"it", 0x0410, {}, 0x10},
        {"ja", 0x0411, {}, 0x11},
        {"ko", 0x0412, {}, 0x12},
        // Portuguese of Portugal reads Brazilian texts better than English.
        {"pt_BR", 0x0416, {0x0416}, 0x16},
        {"sv", 0x041D, {}, 0x1D},
        // Traditional script: Taiwan, Hong Kong, Macao; the bare language
        // and every other region get Simplified Chinese.
        {"zh_TW", 0x0404, {0x0404, 0x0C04, 0x1404}, 0},
        {"zh_CN", 0x0804, {0x0804, 0x1004}, 0x04, "zh"},
    };
    return table;
}

struct PosixLang {
    const char* lang;
    const char* region;  // null: any region
    unsigned id;
};

// Language and region codes to Windows ids. Regions not listed fall back to
// the language's first row with its sublanguage kept generic.
const PosixLang kPosixLangs[] = {
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009},
    {"en", nullptr, 0x0409}, {"de", "AT", 0x0C07}, {"de", "CH", 0x0807},
    {"de", nullptr, 0x0407}, {"es", "MX", 0x080A}, {"es", nullptr, 0x0C0A},
    {"fr", "CA", 0x0C0C}, {"fr", "BE", 0x080C}, {"fr", "CH", 0x100C}, {"fr", nullptr, 0x040C},
    {"it", nullptr, 0x0410}, {"ja", nullptr, 0x0411}, {"ko", nullptr, 0x0412},
    {"pt", "BR", 0x0416}, {"pt", nullptr, 0x0816}, {"sv", "FI", 0x081D},
    {"sv", nullptr, 0x041D}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04},
    {"zh", "MO", 0x1404}, {"zh", "SG", 0x1004}, {"zh", nullptr, 0x0804},
    {"nl", nullptr, 0x0413}, {"ru", nullptr, 0x0419}, {"pl", nullptr, 0x0415},
    {"cs", nullptr, 0x0405}, {"da", nullptr, 0x0406}, {"fi", nullptr, 0x040B},
    {"nb", nullptr, 0x0414}, {"no", nullptr, 0x0414}, {"tr", nullptr, 0x041F},
    {"el", nullptr, 0x0408}, {"hu", nullptr, 0x040E}, {"ar", nullptr, 0x0401},
    {"he", nullptr, 0x040D}, {"th", nullptr, 0x041E}, {"uk", nullptr, 0x0422},
};

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

void addWithPrimary(std::vector<unsigned>& ids, unsigned id) {
    ids.push_back(id);
    if (Locale::subLang(id) != 0) {
        ids.push_back(Locale::primaryLang(id));
    }
}

const char* nonEmptyEnv(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

unsigned Locale::langIdFromPosixName(std::string_view name) noexcept {
    // ll[_CC][.charset][@modifier]; "-" is accepted as separator too.
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX") {
        return 0x0409;
    }
    const auto sep = name.find_first_of("_-");
    const std::string lang = lowerAscii(name.substr(0, sep));
    const std::string region = sep == std::string_view::npos ? "" : upperAscii(name.substr(sep + 1));
    if (lang.size() < 2 || lang.size() > 3) {
        return 0;
    }
    for (const auto& row : kPosixLangs) {
        if (lang == row.lang && row.region != nullptr && region == row.region) {
            return row.id;
        }
    }
    for (const auto& row : kPosixLangs) {
        if (lang == row.lang && row.region == nullptr) {
            return row.id;
        }
    }
    return 0;
}

namespace {

const Supported* match(unsigned langId) noexcept {
    for (const auto& s : supported()) {
        if (std::find(s.fullIds.begin(), s.fullIds.end(), langId) != s.fullIds.end()) {
            return &s;
        }
    }
    for (const auto& s : supported()) {
        if (s.primary != 0 && Locale::primaryLang(langId) == s.primary) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

bool Locale::isSupported(unsigned langId) noexcept { return match(langId) != nullptr; }

Locale Locale::fromLangId(unsigned langId) {
    if (const Supported* s = match(langId)) {
        return Locale(s->name, s->langId);
    }
    KDS_THROW(std::runtime_error, "unsupported locale langId: " + std::to_string(langId));
}

Locale Locale::fromName(std::string_view name) {
    for (const auto& s : supported()) {
        if (name == s.name || (s.alias != nullptr && name == s.alias)) {
            return Locale(s.name, s.langId);
        }
    }
    KDS_THROW(std::runtime_error, "unsupported locale name: " + std::string(name));
}

std::string Locale::aliasOrName() const {
    for (const auto& s : supported()) {
        if (name_ == s.name && s.alias != nullptr) return s.alias;
    }
    return name_;
}

std::vector<std::string> Locale::supportedNames() {
    std::vector<std::string> names;
    for (const auto& s : supported()) names.emplace_back(s.name);
    return names;
}

std::vector<unsigned> Locale::preferredLanguages() {
    std::vector<unsigned> ids;
    auto addName = [&](std::string_view n) {
        if (n.empty()) return;
        const unsigned id = langIdFromPosixName(n);
        if (id == 0) {
            // Windows would refuse such a name; here it only falls through.
            KDS_WARNING("Cannot get langID: " << n);
            return;
        }
        addWithPrimary(ids, id);
    };
    const char* single = nonEmptyEnv("LC_ALL");
    if (single == nullptr) single = nonEmptyEnv("LC_MESSAGES");
    if (single == nullptr) single = nonEmptyEnv("LANG");
    const bool plainC = single != nullptr && (std::string_view(single) == "C" ||
                                              std::string_view(single) == "POSIX");
    // As with gettext, LANGUAGE is ignored under the C locale.
    if (const char* list = nonEmptyEnv("LANGUAGE"); list != nullptr && !plainC) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            addName(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (single != nullptr) {
        addName(single);
    }
    addWithPrimary(ids, 0x0409);
    return ids;
}

Locale Locale::current() {
    for (unsigned id : preferredLanguages()) {
        if (const Supported* s = match(id)) {
            return Locale(s->name, s->langId);
        }
    }
    return Locale("en", 0x0409);
}
