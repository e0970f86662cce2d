#pragma once
// Whether this build may be installed over what the machine has: the same
// release installed static, or a newer build of it, stops the run (after
// the products the analysis names for removal are removed); and whether
// the run upgrades the user from an older family of the product.

#include <vector>

#include "products/installed_kova.h"

class InstallConfigData;

// 0 a newer build is installed (stop), -1 reinstall refused (stop), 1 go
// on. Boxes are shown unless the options make the run silent or
// `showBoxes` is false (a second look at a case already told).
int CheckForReinstallCase(const InstallConfigData& options, bool showBoxes = true);
// Throws KdsError<std::invalid_argument> "Unexpected bundle type" for a
// build that is not the runtime.
bool IsThisAFamilyUpgrade(const std::vector<InstalledKova>& installedProducts);
