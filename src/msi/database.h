#pragma once
// Read-only access to Windows Installer packages and to the information the
// installer keeps about installed products. A package is opened read-only,
// either by its path or as the cached copy of an installed product.
//
// It refuses: query text built from a value. Property names and any other
// value reach the package's tables only as bound parameters.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guid.h"
#include "msi/msi_error.h"

namespace machine::msi {
class Package;
}

namespace msi {

class Database {
public:
    // Opens a package file. Throws msi::Error "MsiOpenDatabase(<path>,
    // MSIDBOPEN_READONLY) failed".
    explicit Database(const std::string& path);
    // Opens the cached package of an installed product (its "LocalPackage"
    // information); throws msi::Error when the product or the file is not
    // there.
    explicit Database(const Guid& productCode);
    ~Database();
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::string& path() const noexcept { return path_; }

    // The value of a property of the Property table. A property the package
    // does not have throws msi::Error (the fetch finds no row).
    std::string getProperty(const std::string& name) const;

    // The rows of a SELECT whose '?' markers are bound from `params`, in
    // order. Throws msi::Error naming the query on failure.
    using Row = std::vector<std::optional<std::string>>;
    std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params) const;

private:
    std::string path_;
    std::unique_ptr<machine::msi::Package> package_;
};

// Product information (MsiGetProductInfo) of an installed product, as text.
// Throws msi::Error "MsiGetProductInfo(<code>, <property>) failed".
std::string getProductInfo(const std::string& productCode, const std::string& property);
// The same, the empty text on any failure.
std::string getProductInfoOrEmpty(const std::string& productCode,
                                  const std::string& property) noexcept;

// Enumerations of the installed products (MsiEnumProducts) and of the
// products related to an upgrade code (MsiEnumRelatedProducts); they
// return the installer's code: 0 with the product code, 259 at the end, or
// a failure code.
unsigned enumProducts(unsigned index, std::string& productCode);
unsigned enumRelatedProducts(const std::string& upgradeCode, unsigned index,
                             std::string& productCode);

}  // namespace msi
