#include "driver/reinstall_checks.h"

#include <stdexcept>

#include "base/errors.h"
#include "base/logger.h"
#include "base/message_box.h"
#include "base/string_table.h"
#include "config/install_config_data.h"
#include "msi/action_data.h"
#include "products/bundle.h"
#include "products/kova_environment.h"

int CheckForReinstallCase(const InstallConfigData& options, bool showBoxes) {
    const std::vector<InstalledKova> installed = KovaEnvironment::detect(0x33);
    ReinstallDecision decision = analyzeReinstall(Bundle::thisBuild(), installed, options);
    if (showBoxes && !options.isSilent()) {
        if (decision.kind == 1) {
            showMessageBox(StringResource::string(2047), StringResource::string(2050), mb::IconError);
        } else if (decision.kind == 2) {
            showMessageBox(StringResource::string(2048), StringResource::string(2049), mb::IconError);
        }
    }
    for (const InstalledKova& product : decision.toRemove) {
        msi::ActionData data = msi::ActionData::forRemoval();
        if (!product.uninstall(data)) {
            decision.kind = 0;
            break;
        }
    }
    if (decision.kind == 2) {
        KDS_INFO("Same version newer build KRT exists on the system");
        return 0;
    }
    if (decision.kind == 1) {
        KDS_INFO("Same version static KRT exists on the system");
        return -1;
    }
    return 1;
}

bool IsThisAFamilyUpgrade(const std::vector<InstalledKova>& installedProducts) {
    const Bundle& build = Bundle::thisBuild();
    if (build.type != 0) {
        KDS_THROW(std::invalid_argument, "Unexpected bundle type");
    }
    const KovaTable table = newestPerKind(installedProducts);
    const InstalledKova* newest = table[itemIndex(build.type, build.bits)];
    if (newest == nullptr) {
        return false;
    }
    const auto family = [](const KovaVersion& v) {
        if (v.tag() != KovaVersionDetails::kLegacyTag && v.tag() != KovaVersionDetails::kKep223Tag) {
            KovaVersion::throwUnrecognizedVersionType();
        }
        // The tag and the first two fields.
        return v.truncated(3);
    };
    if (family(newest->version) < family(build.version)) {
        KDS_INFO("This is a Family Upgrade install");
        return true;
    }
    return false;
}
