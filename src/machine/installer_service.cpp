#include "machine/installer_service.h"

// Entry points of the installer service. The engine behind them comes in the
// following commits; until then every call fails the way a broken service
// would, never as success.

namespace machine::msi {

UINT openPackage(const std::string&, std::unique_ptr<Package>& out) {
    out.reset();
    return kPackageOpenFailed;
}
UINT getProductInfo(const std::string&, const std::string&, std::string&) {
    return kUnknownProduct;
}
UINT enumProducts(unsigned, std::string&) { return kNoMoreItems; }
UINT enumRelatedProducts(const std::string&, unsigned, std::string&) { return kNoMoreItems; }
int setInternalUI(int) { return kUiLevelDefault; }
UINT enableLog(unsigned, const std::string&, unsigned) { return kInstallFailure; }
ExternalUIHandler setExternalUI(ExternalUIHandler, unsigned, void*) { return nullptr; }
UINT installProduct(const std::string&, const std::string&) { return kInstallFailure; }
UINT configureProductEx(const std::string&, int, int, const std::string&) {
    return kInstallFailure;
}
bool openMessageTable(std::unique_ptr<MessageTable>& out, UINT& errorCode) {
    out.reset();
    errorCode = 2;
    return false;
}

}  // namespace machine::msi
