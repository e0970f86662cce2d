#include "autoupdate/au_msi.h"

#include <exception>

#include "autoupdate/config.h"
#include "base/errors.h"
#include "base/file_utils.h"
#include "base/guid.h"
#include "base/logger.h"
#include "base/registry.h"
#include "base/sysinfo.h"
#include "msi/action_data.h"
#include "msi/database.h"
#include "msi/msi_error.h"

namespace au {

namespace {

// Records under the names the component's log readers know these by.
SourceLocation at(const char* function, unsigned line) {
    return SourceLocation(__FILE__, function, line);
}

bool fileExists(const std::string& path) {
    if (FileUtils::fileExists(path)) return true;
    KDS_WARNING("Expected AU executable " << path << " not found.");
    return false;
}

InstalledState initState(const std::string& versionText) {
    InstalledState s;
    try {
        s.version.init(versionText);
        s.state = InstalledState::Installed;
        const std::string folder = componentFolder();
        for (const char* exe : kExecutables) {
            if (!fileExists(FileUtils::join(folder, exe))) {
                s.state = InstalledState::Damaged;
                break;
            }
        }
    } catch (const std::exception& e) {
        logCaughtException(e, at("au::initState", __LINE__));
    } catch (...) {
        logUnknownException(at("au::initState", __LINE__));
    }
    return s;
}

InstalledState detectFromPackage(bool* registered) {
    *registered = false;
    std::string value;
    try {
        const ::msi::Database db{Guid(kProductCode)};
        *registered = true;
        try {
            value = db.getProperty("ProductVersion");
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
            return {};
        }
    } catch (const std::exception&) {
        KDS_TRACE("No Old AU Version found");
        return {};
    }
    KDS_TRACE("Found AU version in MSI: <" << value << ">");
    return initState(value);
}

}  // namespace

std::string componentFolder() {
    const int csidl =
        SysInfo::arch() == "amd64" ? CSIDL_PROGRAM_FILES_COMMONX86 : CSIDL_PROGRAM_FILES_COMMON;
    return FileUtils::join(SysInfo::SHGetFolderPathAdapter(csidl, true), kComponentSubfolder);
}

InstalledState InstalledState::detect() noexcept {
    try {
        bool registered = false;
        InstalledState s = detectFromPackage(&registered);
        if (!registered || s.state != None) return s;
        try {
            const Registry key =
                Registry::open(Registry::localMachine(KEY_WOW64_32KEY), kVersionKey);
            const std::string value = key.getString(kVersionValue);
            KDS_TRACE("Found AU version in Registry: <" << value << ">");
            return initState(value);
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
        }
        KDS_WARNING("Error initializing AU state");
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
    }
    return {};
}

std::string InstalledState::pingText() const {
    return state == Installed ? version.text() : std::string("XX");
}

namespace msi {

int install::operator()() noexcept {
    try {
        const InstalledState s = InstalledState::detect();
        const FourPartVersion bundled(kBundledVersion);
        if (s.state == InstalledState::Installed && !(s.version < bundled)) {
            KDS_INFO("AU is not upgradeable - Installed version (" << s.version.text() << ")"
                                                                   << " >= the bundled version ("
                                                                   << kBundledVersion << ").");
            return kNotUpgradeable;
        }

        Schedule schedule = randomSchedule();
        bool haveSchedule = false;
        std::uint32_t notifyType = notify::BeforeDownload;
        if (s.state == InstalledState::Installed) {
            const bool current = !(s.version < FourPartVersion(kLayoutThreshold));
            Config old(current ? 1 : 0);
            schedule = old.getSchedule(&haveSchedule);
            if (!haveSchedule) {
                KDS_WARNING("Failed to get existing AU schedule setting.");
            }
            notifyType = old.getNotifyType();
        }
        if (s.state != InstalledState::None) {
            uninstall{}();
        }
        doInstall();

        Config config(1);
        if (haveSchedule) {
            config.setSchedule(schedule);
        }
        config.setNotifyType(notifyType);
        return kInstalled;
    } catch (const ::msi::Error& e) {
        logCaughtException(e, at("au::msi::install::operator ()", __LINE__));
        if (e.code() != 0) return static_cast<int>(e.code());
    } catch (const std::exception& e) {
        logCaughtException(e, at("au::msi::install::operator ()", __LINE__));
    } catch (...) {
        logUnknownException(at("au::msi::install::operator ()", __LINE__));
    }
    return kFailed;
}

void install::doInstall() {
    ::msi::ActionData data = ::msi::ActionData::forInstall();
    data.packagePath = packagePath;
    if (!autoUpdateEnabled) {
        KDS_TRACE("Auto Update is disabled via configuration settings");
        data.properties["DISABLE"] = "1";
    } else {
        KDS_TRACE("Auto Update is enabled");
    }
    ::msi::installProduct(data);
}

void uninstall::operator()() noexcept {
    try {
        const InstalledState s = InstalledState::detect();
        // Components before 2 are not removed by product code.
        if (s.state != InstalledState::None && s.version.component(0) >= 2) {
            ::msi::ActionData data = ::msi::ActionData::forRemoval();
            data.productCode = Guid(kProductCode);
            ::msi::uninstallProduct(data);
        }
    } catch (const std::exception& e) {
        logCaughtException(e, at("au::msi::uninstall::operator ()", __LINE__));
    } catch (...) {
        logUnknownException(at("au::msi::uninstall::operator ()", __LINE__));
    }
}

}  // namespace msi

}  // namespace au
