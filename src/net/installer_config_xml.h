#pragma once
// The remote installer configuration document: where the packages are, the
// option texts and the sponsor settings, for the user's language.

#include <string>

class Locale;

class InstallerConfigXml {
public:
    InstallerConfigXml() = default;
    // `language` is the user's locale language name (its alias when it has
    // one, such as "zh", else its short name such as "de"); the block for
    // it is used, or the "en" block. Throws std::runtime_error for a
    // document that is not well formed, has no usable block or no msi-url.
    InstallerConfigXml(const std::string& documentText, const std::string& language);
    // The same for the user's locale (see configLanguage).
    InstallerConfigXml(const std::string& documentText, const Locale& locale);

    std::string msiUrl;
    std::string onlineOptions;
    std::string offlineOptions;
    std::string postStatus;
    std::string countryLookup;
    std::string sponsorPreference;
    std::string sponsorInfo;
    bool ignoreNbi = false;
};
