#pragma once
// The vendor's security baselines: per release family (the first three
// components of a version) the latest version, the security baseline and the
// accepted ranges below it, downloaded from the vendor's web host and read
// through the XML layer. `classify` says where a version stands.
//
// It refuses: any inconsistent document (a second default family, versions
// from another family, a baseline above the latest, empty, intersecting or
// overlapping ranges, a family without id). Every refusal throws and no
// baselines result; there is no built-in fallback document.

#include <map>
#include <string>
#include <vector>

#include "net/xml_element.h"
#include "products/kova_version.h"

namespace kscrub {

class SecurityBaselines {
public:
    // Results of classify().
    static constexpr int kUnknownFamily = 0;
    static constexpr int kBelowOutsideRanges = 1;
    static constexpr int kSecure = 2;
    static constexpr int kAboveLatest = 3;
    static constexpr int kBelowBaseline = 4;
    static constexpr int kLatest = 5;

    struct Family {
        KovaVersion latest;
        KovaVersion baseline;
        std::vector<KovaVersion> rangeBounds;  // min1, max1, min2, max2, ... sorted
    };

    // Downloads the document from the build's baselines address and loads it.
    SecurityBaselines();
    // The same from another address (an https address; tests use their own site).
    explicit SecurityBaselines(const std::string& url);
    // From a parsed document.
    explicit SecurityBaselines(const xml::Element& root);

    int classify(const KovaVersion& version) const;

    const KovaVersion& newestFamily() const noexcept { return newestFamily_; }
    const KovaVersion& defaultFamily() const noexcept { return defaultFamily_; }
    const std::map<KovaVersion, Family>& families() const noexcept { return families_; }

    // The family of a version: its first three components.
    static KovaVersion familyOf(const KovaVersion& version);

    // The document's text at `url` (HTTP time-outs and 1 MiB cap apply).
    static std::string downloadBaselinesFile(const std::string& url);
    // The build's baselines address.
    static std::string defaultUrl();

private:
    void load(const xml::Element& root);

    std::map<KovaVersion, Family> families_;
    KovaVersion defaultFamily_;
    KovaVersion newestFamily_;
};

}  // namespace kscrub
