#pragma once
// The removal state of one out-of-date run: the installed products of the
// selected kinds, the ones never to touch (the product just installed) and
// the baselines that decide what is out of date.
//
// It refuses to offer: the product just installed, recognised by version,
// bits and type, by its product code, and, when no code is known, by a
// record of the same release and bits whose build detection could not read;
// static runtimes; anything at or above its family's baseline.

#include <functional>
#include <optional>
#include <vector>

#include "products/installed_kova.h"
#include "removal/security_baselines.h"

namespace kscrub {

// Where the scrubber's facts come from; the defaults are the machine's
// detection and the vendor's baselines document.
struct ScrubberSources {
    std::function<std::vector<InstalledKova>(int filter)> detect;
    std::function<SecurityBaselines()> loadBaselines;
};

class Scrubber {
public:
    // Loads the baselines when `useBaselines` (errors propagate), then
    // detects.
    Scrubber(bool useBaselines, bool includeGraphicsToolkit, ScrubberSources sources = {});

    void refresh();
    void exclude(const InstalledKova& record);
    bool isExcluded(const InstalledKova& record) const;

    // Installed minus excluded, newest first.
    std::vector<InstalledKova> relevantInstalled() const;
    // The out-of-date records among them, in the same order.
    std::vector<InstalledKova> candidates() const;

    int detectFilter() const noexcept { return detectFilter_; }
    const std::vector<InstalledKova>& installed() const noexcept { return installed_; }

private:
    bool outOfDate(const InstalledKova& record) const;

    std::vector<InstalledKova> installed_;
    std::vector<InstalledKova> excluded_;
    std::optional<SecurityBaselines> baselines_;
    bool useBaselines_;
    int detectFilter_;
    ScrubberSources sources_;
};

}  // namespace kscrub
