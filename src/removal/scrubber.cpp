#include "removal/scrubber.h"

#include <algorithm>

#include "products/kova_environment.h"
#include "removal/scrub_ping_data.h"

namespace kscrub {
namespace {

// Detection gives the release alone when it could not read the build.
bool buildAbsent(const KovaVersion& v) {
    switch (v.tag()) {
        case KovaVersionDetails::kLegacyTag:
            return v.component(4) < 0;
        case KovaVersionDetails::kKep223Tag:
            return v.component(5) < 0;
        default:
            return false;
    }
}

bool sameRelease(const KovaVersion& a, const KovaVersion& b) {
    if (a.tag() != b.tag() || (a.tag() != KovaVersionDetails::kLegacyTag &&
                               a.tag() != KovaVersionDetails::kKep223Tag)) {
        return false;
    }
    return a.release() == b.release();
}

}  // namespace

Scrubber::Scrubber(bool useBaselines, bool includeGraphicsToolkit, ScrubberSources sources)
    : useBaselines_(useBaselines),
      detectFilter_(includeGraphicsToolkit ? 0x35 : 0x31),
      sources_(std::move(sources)) {
    if (!sources_.detect) {
        sources_.detect = [](int filter) { return KovaEnvironment::detect(filter); };
    }
    if (!sources_.loadBaselines) {
        sources_.loadBaselines = [] { return SecurityBaselines(); };
    }
    if (useBaselines_) {
        baselines_.emplace(sources_.loadBaselines());
    }
    refresh();
}

void Scrubber::refresh() { installed_ = sources_.detect(detectFilter_); }

void Scrubber::exclude(const InstalledKova& record) {
    if (!isExcluded(record)) {
        excluded_.push_back(record);
    }
}

bool Scrubber::isExcluded(const InstalledKova& record) const {
    return std::any_of(excluded_.begin(), excluded_.end(), [&](const InstalledKova& e) {
        if (sameProduct(e, record)) return true;
        if (!e.productCode.isNull()) return e.productCode == record.productCode;
        return e.type == record.type && e.bits == record.bits && buildAbsent(record.version) &&
               sameRelease(e.version, record.version);
    });
}

std::vector<InstalledKova> Scrubber::relevantInstalled() const {
    std::vector<InstalledKova> list;
    std::copy_if(installed_.begin(), installed_.end(), std::back_inserter(list),
                 [&](const InstalledKova& k) { return !isExcluded(k); });
    std::stable_sort(list.begin(), list.end(), standardOrderBefore);
    return list;
}

bool Scrubber::outOfDate(const InstalledKova& record) const {
    if (!useBaselines_) {
        return true;
    }
    switch (baselines_->classify(record.version)) {
        case SecurityBaselines::kSecure:
        case SecurityBaselines::kAboveLatest:
        case SecurityBaselines::kLatest:
            return false;
        case SecurityBaselines::kUnknownFamily:
            return !(SecurityBaselines::familyOf(record.version) > baselines_->newestFamily());
        default:
            return true;
    }
}

std::vector<InstalledKova> Scrubber::candidates() const {
    std::vector<InstalledKova> list;
    for (const InstalledKova& k : relevantInstalled()) {
        if (!outOfDate(k)) continue;
        if (k.type == 0 && k.mode == kModeStatic) continue;
        list.push_back(k);
    }
    return list;
}

}  // namespace kscrub
