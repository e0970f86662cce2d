#include "net/installer_config_xml.h"

#include <array>
#include <stdexcept>

#include "base/errors.h"
#include "base/locale.h"
#include "base/logger.h"
#include "net/hash_sha256.h"
#include "net/xml_element.h"

namespace {

xml::Element selectInfo(const xml::Element& root, const std::string& language) {
    const std::array<std::string, 2> candidates{language, "en"};
    for (const auto& candidate : candidates) {
        // A language name with a quote cannot name a block and must not
        // change the query.
        if (candidate.find('"') != std::string::npos) continue;
        auto info = root.selectElementIfExist(
            "/kova-update/information[@version=\"1.0\" and @xml:lang=\"" + candidate + "\"]");
        if (info) {
            KDS_TRACE("found info for '" << candidate << "'");
            return std::move(*info);
        }
    }
    KDS_THROW(std::runtime_error,
              "info element not found: " + candidates[0] + ", " + candidates[1]);
}

std::string optionalText(const xml::Element& info, const char* name,
                         const std::string& fallback = {}) {
    auto element = info.selectElementIfExist(name);
    return element ? element->text() : fallback;
}

}  // namespace

InstallerConfigXml::InstallerConfigXml(const std::string& documentText, const std::string& language) {
    const xml::Element root = xml::Element::load(documentText.data(), documentText.size());
    const xml::Element info = selectInfo(root, language);
    msiUrl = info.selectElement("msi-url").text();
    onlineOptions = optionalText(info, "online-options");
    offlineOptions = optionalText(info, "offline-options");
    postStatus = optionalText(info, "post-status");
    countryLookup = optionalText(info, "cntry-lookup");
    sponsorPreference = optionalText(info, "sponsor-preference");
    ignoreNbi = optionalText(info, "ignore-nbi", "0") != "0";
    try {
        sponsorInfo = Checksum<HashSHA256, std::string>::verify(optionalText(info, "sponsor-info"));
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
        sponsorInfo.clear();
    }
}

InstallerConfigXml::InstallerConfigXml(const std::string& documentText, const Locale& locale)
    : InstallerConfigXml(documentText, locale.aliasOrName()) {}
