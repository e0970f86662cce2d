#pragma once
// What the out-of-date removal found and did, and the one line of text the
// final usage ping carries for it. Records are compared by version, bits
// and product type.
//
// It refuses nothing: every operation only records; an object filled part
// way (a removal that stopped early) still gives its text.

#include <string>
#include <utility>
#include <vector>

#include "products/installed_kova.h"

namespace kscrub {

// Same version, bits and product type.
bool sameProduct(const InstalledKova& a, const InstalledKova& b);

class KovaScrubPingData {
public:
    void setInstalled(std::vector<InstalledKova> list) { installed_ = std::move(list); }
    void setNotSelected(std::vector<InstalledKova> list) { notSelected_ = std::move(list); }
    void addUninstalledVersion(const InstalledKova& record, int result);
    void setIsDRS(bool value);
    void setIsIgnoredByUser();

    // Installed records with neither a removal result nor a not-selected mark.
    std::vector<InstalledKova> calculateSecureVersions() const;
    // Empty when nothing was installed besides the new product.
    std::string createUninstallPing() const;

    const std::vector<InstalledKova>& installed() const noexcept { return installed_; }
    const std::vector<InstalledKova>& notSelected() const noexcept { return notSelected_; }
    const std::vector<std::pair<InstalledKova, int>>& results() const noexcept { return results_; }
    bool isDrs() const noexcept { return isDrs_; }
    bool isIgnoredByUser() const noexcept { return isIgnoredByUser_; }

private:
    std::vector<InstalledKova> notSelected_;
    std::vector<InstalledKova> installed_;
    std::vector<std::pair<InstalledKova, int>> results_;
    bool isDrs_ = false;
    bool isIgnoredByUser_ = false;
};

}  // namespace kscrub
