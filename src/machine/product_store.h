#pragma once
// Where the installer service keeps what it knows of installed products, in
// the machine registry, laid out as Windows lays it out (64-bit view):
//   SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18
//     \Products\<squished code>\InstallProperties: product information values
//   SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UpgradeCodes
//     \<squished upgrade code>: one value per related product (squished code)
// and the Uninstall key of the product in the package's own registry view.
// Internal to the machine layer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machine/installer_service.h"
#include "machine/machine.h"

namespace machine::msi {

class Journal;

// "{12345678-ABCD-...}" to Windows Installer's packed form and back; empty
// for a text that is not a braced GUID.
std::string squishGuid(const std::string& braced);
std::string unsquishGuid(const std::string& packed);
// A braced GUID, upper case; any other text is refused.
bool isBracedGuid(const std::string& text);

struct ProductRecord {
    std::string productCode, upgradeCode, packageCode;
    std::string name, version, publisher, language;
    std::string installLocation, localPackage, installSource, installDate;
    std::string productIcon, readme, helpLink, urlInfoAbout, comments, contact;
    std::uint32_t registryView = 0;  // of the Uninstall key
    std::uint32_t estimatedSizeKb = 0;
};

class ProductStore {
public:
    explicit ProductStore(Machine& machine) : machine_(machine) {}

    bool isInstalled(const std::string& productCode);
    // Writes the product's registration through the journal.
    void registerProduct(Journal& journal, const ProductRecord& record);
    // Removes it through the journal.
    void unregisterProduct(Journal& journal, const std::string& productCode);

    UINT info(const std::string& productCode, const std::string& property, std::string& value);
    UINT product(unsigned index, std::string& productCode);
    UINT related(const std::string& upgradeCode, unsigned index, std::string& productCode);

private:
    std::optional<std::string> value(const std::string& productCode, const std::string& name);
    Machine& machine_;
};

}  // namespace machine::msi
