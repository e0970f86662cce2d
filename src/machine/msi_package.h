#pragma once
// A package file opened read-only through libmsi, for the installer service
// inside the machine layer: bound queries, streams and the summary
// information. Not a public header of the machine; installer_service.h is.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/installer_service.h"

namespace machine::msi {

class MsiDatabase : public Package {
public:
    // 0, 1619 (missing or unreadable file), 1620 (not a package).
    static UINT open(const std::string& windowsPath, std::unique_ptr<MsiDatabase>& out);
    ~MsiDatabase() override;

    const std::string& path() const override { return path_; }
    UINT query(const std::string& sql, const std::vector<std::string>& params,
               std::vector<Row>& rows) override;

    // Copies the stream in column 1 of the query's first row to a host
    // file, piece by piece; false when there is no such row, the stream is
    // longer than maxBytes or the file cannot be written.
    bool saveStream(const std::string& sql, const std::vector<std::string>& params,
                    std::size_t maxBytes, const std::filesystem::path& file);
    // Summary information text (7 template, 9 package code); empty when absent.
    std::string summaryString(int property);
    // Whether a table of that name is in the package.
    bool hasTable(const std::string& name);
    // A value of the Property table; empty when missing.
    std::string property(const std::string& name);

private:
    MsiDatabase(std::string path, void* db) : path_(std::move(path)), db_(db) {}
    std::string path_;
    void* db_;
};

}  // namespace machine::msi
