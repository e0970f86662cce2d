#pragma once
// Trackers: the product line's products that Windows Installer knows,
// handed out one at a time. The known-product-code tracker matches every
// installed product code against the template table; the upgrade-code
// trackers ask for the products related to the generated upgrade codes of
// majors 9 to 99; a group tracker chains two trackers and reports every
// product code once.
//
// It refuses: rewinding (a tracker is asked until it is exhausted, then
// dropped); installer failures other than the end of a list (thrown).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "products/kova_version.h"
#include "products/product_templates.h"

class ProductUninstaller;

// What a tracker knows of one product. Owned by the tracker, valid until
// its next call.
struct TrackedProduct {
    std::string productCode;
    int type = -100;  // 0 runtime, 1 development kit, 2 graphics toolkit
    int bits = 0;     // 32 or 64
    KovaVersion version = undeterminedVersion();
    ProductUninstaller* uninstaller = nullptr;

    static KovaVersion undeterminedVersion() {
        KovaVersion v;
        v.truncate(0);
        return v;
    }
};

class InstalledKovaTracker {
public:
    virtual ~InstalledKovaTracker() = default;
    // The next product, or null when there are no more.
    virtual TrackedProduct* next() = 0;
};

// Installed products whose product code matches a template row.
class KnownProductCodeInstalledKovaTracker : public InstalledKovaTracker {
public:
    TrackedProduct* next() override;
    // The first template row `code` matches, with the version text it gives.
    static std::optional<products::TemplateMatch> match(std::string_view code) {
        return products::matchProductCode(code);
    }

private:
    unsigned index_ = 0;
    TrackedProduct current_;
};

// Products related to the upgrade codes of majors 9 to 99 of one type and
// bitness.
class InstalledKovaTrackerBase : public InstalledKovaTracker {
public:
    InstalledKovaTrackerBase(int type, int bits);
    TrackedProduct* next() override;

private:
    int type_;
    int bits_;
    int major_ = 8;  // the last major whose upgrade code was taken
    std::string upgradeCode_;
    unsigned index_ = 0;
    TrackedProduct current_;
};

template <int Type, int Bits>
class UpgradeCodeInstalledKovaTracker : public InstalledKovaTrackerBase {
    static_assert((Type == 0 || Type == 1) && (Bits == 32 || Bits == 64));

public:
    UpgradeCodeInstalledKovaTracker() : InstalledKovaTrackerBase(Type, Bits) {}
};

// A's products, then B's, each product code once. Members are made when
// first asked and dropped when exhausted.
template <class A, class B>
class GroupTracker : public InstalledKovaTracker {
public:
    TrackedProduct* next() override {
        while (index_ != 2) {
            if (!member_) {
                member_ = index_ == 0
                              ? std::unique_ptr<InstalledKovaTracker>(std::make_unique<A>())
                              : std::unique_ptr<InstalledKovaTracker>(std::make_unique<B>());
            }
            TrackedProduct* product = member_->next();
            if (product == nullptr) {
                member_.reset();
                ++index_;
                continue;
            }
            if (seen_.insert(product->productCode).second) {
                return product;
            }
            KDS_WARNING("Product with ProductCode=[" << product->productCode
                                                     << "] is tracked multiple times");
        }
        return nullptr;
    }

private:
    int index_ = 0;
    std::unique_ptr<InstalledKovaTracker> member_;
    std::set<std::string> seen_;
};

// The upgrade-code trackers of both types, 32-bit first; the 64-bit ones
// only on a 64-bit Windows.
class Kep223UpgradeCodeInstalledKovaTracker : public InstalledKovaTracker {
public:
    Kep223UpgradeCodeInstalledKovaTracker();
    TrackedProduct* next() override;

private:
    using Group32 = GroupTracker<UpgradeCodeInstalledKovaTracker<0, 32>,
                                 UpgradeCodeInstalledKovaTracker<1, 32>>;
    using Group64 = GroupTracker<UpgradeCodeInstalledKovaTracker<0, 64>,
                                 UpgradeCodeInstalledKovaTracker<1, 64>>;
    std::unique_ptr<InstalledKovaTracker> tracker_;
};

using TopInstalledKovaTracker =
    GroupTracker<KnownProductCodeInstalledKovaTracker, Kep223UpgradeCodeInstalledKovaTracker>;

// A fresh top tracker: every product of the line, known codes first.
std::unique_ptr<InstalledKovaTracker> makeInstalledKovaTracker();
