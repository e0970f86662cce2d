#include "driver/installation.h"

#include "base/logger.h"
#include "config/install_config_data.h"
#include "msi/action_data.h"
#include "msi/msi_error.h"
#include "progress/install_callback.h"

int ExecuteInstallation(const InstallConfigData& options, const std::string& packagePath,
                        const std::string& commandLine) {
    progress::InstallCallback callback;
    int result = 1603;
    try {
        msi::ActionData data = msi::ActionData::forInstall();
        data.packagePath = packagePath;
        data.commandLine = commandLine;
        data.logFile = options.logFilePath();
        data.callback = &callback;
        try {
            msi::installProduct(data);
            result = 0;
        } catch (const msi::Error& e) {
            if (e.code() != 0) result = static_cast<int>(e.code());
            throw;
        }
    } catch (const std::exception& e) {
        KDS_LOG_CAUGHT(e);
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
    }
    return result;
}
