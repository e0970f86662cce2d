#include "removal/security_baselines.h"

#include <algorithm>
#include <stdexcept>

#include "base/com_utils.h"
#include "base/errors.h"
#include "base/logger.h"
#include "net/http_connection.h"
#include "removal/removal_settings.h"

namespace kscrub {
namespace {

// Where a version falls among sorted range bounds: inside a range, or in
// the gap before bound `index` (size() for above every range).
struct BoundPosition {
    bool inside = false;
    std::size_t index = 0;
};

BoundPosition locate(const std::vector<KovaVersion>& bounds, const KovaVersion& v) {
    const auto it = std::lower_bound(bounds.begin(), bounds.end(), v);
    const auto i = static_cast<std::size_t>(it - bounds.begin());
    if (it == bounds.end()) {
        return {false, i};
    }
    if (i % 2 == 1) {
        return {true, i - 1};
    }
    if (*it == v) {
        return {true, i};
    }
    return {false, i};
}

// The text of a child element; a missing one reads as empty.
std::string childText(const xml::Element& element, const std::string& name) {
    const auto child = element.selectElementIfExist(name);
    return child ? child->text() : std::string();
}

void verifyEquals(const KovaVersion& family, const KovaVersion& version) {
    if (SecurityBaselines::familyOf(version) != family) {
        KDS_THROW(std::runtime_error,
                  "Expected family: " + family.toString() + "; given version: " + version.toString());
    }
}

}  // namespace

KovaVersion SecurityBaselines::familyOf(const KovaVersion& version) { return version.truncated(3); }

std::string SecurityBaselines::defaultUrl() { return settings::kBaselinesUrl; }

std::string SecurityBaselines::downloadBaselinesFile(const std::string& url) {
    KDS_TRACE("Entering downloadBaselinesFile");
    HttpConnection::Request request;
    request.url = url;
    request.userAgent = "KovaScrub";
    HttpConnection::Response response = HttpConnection::connect(request, true);
    return response.saveToBuffer();
}

SecurityBaselines::SecurityBaselines() : SecurityBaselines(defaultUrl()) {}

SecurityBaselines::SecurityBaselines(const std::string& url) {
    ComInitializer com;
    const std::string text = downloadBaselinesFile(url);
    const xml::Element root = xml::Element::load(text.data(), text.size());
    *this = SecurityBaselines(root);
}

SecurityBaselines::SecurityBaselines(const xml::Element& root) { load(root); }

void SecurityBaselines::load(const xml::Element& root) {
    const KovaVersion none;
    for (const xml::Element& element : root.selectElements("/krtVersions/family")) {
        const auto& attributes = element.attributes();
        const auto id = attributes.find("id");
        if (id == attributes.end()) {
            KDS_THROW(std::out_of_range, "invalid map<K, T> key");
        }
        const KovaVersion family = familyOf(KovaVersion(id->second));
        if (attributes.count("default") != 0) {
            if (defaultFamily_ != none) {
                KDS_THROW(std::runtime_error, "Unexpected multiple default families");
            }
            defaultFamily_ = family;
        }
        if (family > newestFamily_) {
            newestFamily_ = family;
        }
        Family record;
        record.baseline = KovaVersion(childText(element, "baselineVersion"));
        record.latest = KovaVersion(childText(element, "latestVersion"));
        verifyEquals(family, record.baseline);
        verifyEquals(family, record.latest);
        if (record.baseline > record.latest) {
            KDS_THROW(std::runtime_error, "Latest " + record.latest.toString() +
                                              " should be upper or equal to base " +
                                              record.baseline.toString());
        }
        for (const xml::Element& range : element.selectElements("ranges/range")) {
            const KovaVersion min(childText(range, "minVersion"));
            const KovaVersion max(childText(range, "maxVersion"));
            const std::string shown = "[" + min.toString() + "|" + max.toString() + "]";
            if (max <= min) {
                KDS_THROW(std::runtime_error,
                          "Invalid range: min=" + min.toString() + "; max=" + max.toString());
            }
            verifyEquals(family, min);
            verifyEquals(family, max);
            if (min < record.baseline) {
                if (max >= record.baseline) {
                    KDS_THROW(std::runtime_error, "Version range " + shown + " intersects with " +
                                                      record.baseline.toString() + " security baseline.");
                }
                const BoundPosition lo = locate(record.rangeBounds, min);
                const BoundPosition hi = locate(record.rangeBounds, max);
                if (lo.inside || hi.inside || lo.index != hi.index) {
                    KDS_THROW(std::runtime_error, "Version range " + shown + " overlaps with another range.");
                }
                record.rangeBounds.push_back(min);
                record.rangeBounds.push_back(max);
                std::sort(record.rangeBounds.begin(), record.rangeBounds.end());
            } else {
                KDS_WARNING("Ignore version range " << shown << " as it is completely above "
                                                    << record.baseline.toString() << " security baseline.");
            }
        }
        families_[family] = std::move(record);
    }
}

int SecurityBaselines::classify(const KovaVersion& version) const {
    const auto it = families_.find(familyOf(version));
    if (it == families_.end()) {
        return kUnknownFamily;
    }
    const Family& f = it->second;
    if (f.baseline <= version) {
        if (version == f.latest) return kLatest;
        return version > f.latest ? kAboveLatest : kSecure;
    }
    if (f.rangeBounds.empty() || locate(f.rangeBounds, version).inside) {
        return kBelowBaseline;
    }
    return kBelowOutsideRanges;
}

}  // namespace kscrub
