#include "msi/database.h"

#include "base/logger.h"
#include "machine/installer_service.h"

namespace msi {

namespace {

std::unique_ptr<machine::msi::Package> openDatabase(const std::string& path) {
    std::unique_ptr<machine::msi::Package> package;
    const unsigned rc = machine::msi::openPackage(path, package);
    if (rc != code::Success || !package) {
        KDS_THROW_MSI(rc, "MsiOpenDatabase(" + path + ", MSIDBOPEN_READONLY) failed");
    }
    return package;
}

}  // namespace

Database::Database(const std::string& path) : path_(path), package_(openDatabase(path)) {}

Database::Database(const Guid& productCode)
    : Database(getProductInfo(productCode.toString(), "LocalPackage")) {}

Database::~Database() = default;
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;

std::vector<Database::Row> Database::query(const std::string& sql,
                                           const std::vector<std::string>& params) const {
    std::vector<machine::msi::Row> rows;
    const unsigned rc = package_->query(sql, params, rows);
    if (rc != code::Success) {
        KDS_THROW_MSI(rc, "MsiDatabaseOpenView(" + path_ + ", " + sql + ") failed");
    }
    return rows;
}

std::string Database::getProperty(const std::string& name) const {
    // The name is bound, never pasted into the query: a name with a quote
    // cannot change what is selected.
    static const std::string kQuery = "SELECT Value FROM Property WHERE Property = ?";
    std::vector<machine::msi::Row> rows;
    const unsigned rc = package_->query(kQuery, {name}, rows);
    if (rc != code::Success) {
        KDS_THROW_MSI(rc, "MsiViewExecute(" + path_ + ", " + kQuery + ") failed");
    }
    if (rows.empty()) {
        KDS_THROW_MSI(code::NoMoreItems, "MsiViewFetch(" + path_ + ", " + kQuery + ") failed");
    }
    const machine::msi::Row& row = rows.front();
    if (row.size() != 1) {
        throw KdsError<Error>(Error(0, makeMessage(0, "MsiRecordGetFieldCount(" + path_ + ", " +
                                                          kQuery + ") returned unexpected value")),
                              KDS_HERE);
    }
    return row.front().value_or(std::string());
}

std::string getProductInfo(const std::string& productCode, const std::string& property) {
    std::string value;
    const unsigned rc = machine::msi::getProductInfo(productCode, property, value);
    if (rc != code::Success) {
        KDS_THROW_MSI(rc, "MsiGetProductInfo(" + productCode + ", " + property + ") failed");
    }
    return value;
}

std::string getProductInfoOrEmpty(const std::string& productCode,
                                  const std::string& property) noexcept {
    // Callers read optional information here; a missing value is no error
    // worth a record of its own.
    try {
        return getProductInfo(productCode, property);
    } catch (...) {
        return {};
    }
}

unsigned enumProducts(unsigned index, std::string& productCode) {
    return machine::msi::enumProducts(index, productCode);
}

unsigned enumRelatedProducts(const std::string& upgradeCode, unsigned index,
                             std::string& productCode) {
    return machine::msi::enumRelatedProducts(upgradeCode, index, productCode);
}

}  // namespace msi
