#include "products/installed_kova_tracker.h"

#include <stdexcept>

#include "base/sysinfo.h"
#include "msi/database.h"
#include "msi/msi_error.h"
#include "products/product_templates.h"

TrackedProduct* KnownProductCodeInstalledKovaTracker::next() {
    for (;;) {
        std::string code;
        const unsigned rc = msi::enumProducts(index_, code);
        if (rc == msi::code::NoMoreItems) {
            return nullptr;
        }
        if (rc != msi::code::Success) {
            KDS_THROW(std::runtime_error, "MsiEnumProducts(" + std::to_string(index_) +
                                              ") failed with error=[" + std::to_string(rc) + "]");
        }
        ++index_;
        const std::optional<products::TemplateMatch> found = match(code);
        if (!found) {
            continue;
        }
        KovaVersion version(found->versionText);
        if (found->row->type == 0 || found->row->type == 1) {
            version = LegacyVersion(version);
            version.truncate(4);
        }
        current_ = TrackedProduct();
        current_.productCode = code;
        current_.type = found->row->type;
        current_.bits = found->row->bits;
        current_.version = version;
        return &current_;
    }
}

InstalledKovaTrackerBase::InstalledKovaTrackerBase(int type, int bits) : type_(type), bits_(bits) {}

TrackedProduct* InstalledKovaTrackerBase::next() {
    for (;;) {
        if (upgradeCode_.empty()) {
            if (major_ >= 99) {
                return nullptr;
            }
            ++major_;
            upgradeCode_ = products::upgradeCodeFor(type_, bits_, major_);
            index_ = 0;
        }
        std::string code;
        const unsigned rc = msi::enumRelatedProducts(upgradeCode_, index_, code);
        ++index_;
        if (rc == msi::code::NoMoreItems) {
            upgradeCode_.clear();
            continue;
        }
        if (rc != msi::code::Success) {
            KDS_THROW(std::runtime_error, "MsiEnumRelatedProducts(" + upgradeCode_ + ", " +
                                              std::to_string(index_) + ") failed with error=[" +
                                              std::to_string(rc) + "]");
        }
        current_ = TrackedProduct();
        current_.productCode = code;
        current_.type = type_;
        current_.bits = bits_;
        return &current_;
    }
}

Kep223UpgradeCodeInstalledKovaTracker::Kep223UpgradeCodeInstalledKovaTracker() {
    if (SysInfo::arch() == "amd64") {
        tracker_ = std::make_unique<GroupTracker<Group32, Group64>>();
    } else {
        tracker_ = std::make_unique<Group32>();
    }
}

TrackedProduct* Kep223UpgradeCodeInstalledKovaTracker::next() {
    return tracker_->next();
}

std::unique_ptr<InstalledKovaTracker> makeInstalledKovaTracker() {
    return std::make_unique<TopInstalledKovaTracker>();
}
