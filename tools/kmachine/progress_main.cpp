// kmachine-progress: installs a package of the machine with the progress
// page open and its bar driven by the installation's own reports, as the
// installer does. `kmachine msi install PACKAGE --progress` runs it; it
// needs a display.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/file_utils.h"
#include "config/install_config_data.h"
#include "driver/installation.h"
#include "msi/action_data.h"
#include "progress/progress_controller.h"
#include "ui/pages.h"
#include "ui/progress_page.h"
#include "ui/ui_settings.h"
#include "ui/ui_thread.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: kmachine msi install PACKAGE --progress [PROPERTY=VALUE ...]\n";
        return 2;
    }
    std::string package = argv[1];
    if (!(package.size() > 2 && package[1] == ':' && (package[2] == '\\' || package[2] == '/'))) {
        // A package of the host is copied into the machine first.
        const std::filesystem::path host = std::filesystem::absolute(package);
        package = "C:\\Windows\\Temp\\" + host.filename().string();
        std::error_code ec;
        std::filesystem::copy_file(host, FileUtils::hostPath(package),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            std::cerr << "kmachine msi install: cannot copy " << host.string() << " into the machine: "
                      << ec.message() << '\n';
            return 1;
        }
    }
    std::string commandLine;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "kmachine msi install: expected PROPERTY=VALUE, got " << arg << '\n';
            return 2;
        }
        commandLine += (commandLine.empty() ? "" : " ") + arg.substr(0, eq) + "=" +
                       msi::quotePropertyValue(arg.substr(eq + 1));
    }
    if (!ui::UIThread::initialize()) {
        std::cerr << "kmachine msi install --progress: no display\n";
        return 1;
    }
    int result = 1603;
    ui::UIThread::runSequence([&] {
        ui::ProgressDialog page(ui::UiSettings::process());
        page.show();
        ui::ProgressPageAdapter adapter(page);
        {
            progress::ProgressController controller(&adapter);
            controller.start();
            InstallConfigData options;
            result = ExecuteInstallation(options, package, commandLine);
            controller.stop();
        }
        page.hide();
    });
    std::cout << "install of " << package << ": " << (result == 0 ? "done" : "failed") << " (" << result << ")\n";
    return result == 0 ? 0 : 1;
}
