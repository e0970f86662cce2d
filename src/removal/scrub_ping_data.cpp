#include "removal/scrub_ping_data.h"

#include <algorithm>

#include "base/logger.h"

namespace kscrub {
namespace {

// "unkrt~<code>~<release>:<bits>;"
std::string entry(int code, const InstalledKova& record) {
    return "unkrt~" + std::to_string(code) + "~" + record.version.release().toString() + ":" +
           std::to_string(record.bits) + ";";
}

bool contains(const std::vector<InstalledKova>& list, const InstalledKova& record) {
    return std::any_of(list.begin(), list.end(),
                       [&](const InstalledKova& k) { return sameProduct(k, record); });
}

std::string trailer(const char* status) { return std::string("uninstaller~") + status + "~XX"; }

}  // namespace

bool sameProduct(const InstalledKova& a, const InstalledKova& b) {
    return a.version == b.version && a.bits == b.bits && a.type == b.type;
}

void KovaScrubPingData::addUninstalledVersion(const InstalledKova& record, int result) {
    KDS_INFO("KovaScrubPingData: Adding Uninstall result for Version: " << record.displayName()
                                                                         << "; exitCode is " << result);
    results_.emplace_back(record, result);
}

void KovaScrubPingData::setIsDRS(bool value) {
    KDS_INFO("KovaScrubPingData: Setting isDrs to: " << (value ? 1 : 0));
    isDrs_ = value;
}

void KovaScrubPingData::setIsIgnoredByUser() {
    KDS_INFO("KovaScrubPingData: Setting isIgnoredByUser to: " << 1);
    isIgnoredByUser_ = true;
}

std::vector<InstalledKova> KovaScrubPingData::calculateSecureVersions() const {
    std::vector<InstalledKova> secure;
    for (const InstalledKova& record : installed_) {
        const bool attempted = std::any_of(results_.begin(), results_.end(), [&](const auto& r) {
            return sameProduct(r.first, record);
        });
        if (attempted || contains(notSelected_, record)) {
            continue;
        }
        KDS_INFO("KovaScrubPingData: Adding secure Version: " << record.displayName());
        secure.push_back(record);
    }
    return secure;
}

std::string KovaScrubPingData::createUninstallPing() const {
    if (installed_.empty()) {
        return {};
    }
    if (isDrs_) {
        KDS_INFO("DRS file is found on machine");
        return trailer("ua102");
    }
    std::string text;
    const std::vector<InstalledKova> secure = calculateSecureVersions();
    KDS_INFO("1: " << secure.size());
    for (const InstalledKova& record : secure) {
        text += entry(-22, record);
    }
    for (const InstalledKova& record : notSelected_) {
        text += entry(-20, record);
    }
    if (isIgnoredByUser_ || (!notSelected_.empty() && results_.empty())) {
        KDS_INFO("User cancelled krt uninstallation");
        return text + trailer("ua101");
    }
    KDS_INFO("Some KRTs were uninstalled");
    bool anyRemoved = false;
    for (const auto& [record, result] : results_) {
        text += entry(result, record);
        anyRemoved = anyRemoved || result != 0;
    }
    return text + trailer(anyRemoved ? "ua500" : "ua100");
}

}  // namespace kscrub
