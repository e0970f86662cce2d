// kinstall: the online installer. Joins its arguments into the Windows
// command line, runs the toolkit on the main thread when a display can be
// opened and the installation sequence beside it, and exits with the low
// eight bits of the sequence's result (the whole value is logged).

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/kinstall.h"
#include "base/command_line.h"
#include "base/locale.h"
#include "base/logger.h"
#include "base/message_box.h"
#include "ui/browser_launcher.h"
#include "ui/download_dialog.h"
#include "ui/gtk_dialogs.h"
#include "ui/gtk_download_dialog.h"
#include "ui/gtk_proxy_credentials_dialog.h"
#include "ui/ui_settings.h"
#include "ui/ui_thread.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const std::string commandLine = cmdline::join(args);
    ui::UiSettings::process().setLocale(Locale::current().name());

    KinstallHost host;
    // Without a display the toolkit is never started; the sequence decides
    // whether the run could do without windows.
    host.displayAvailable = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr
                                ? ui::UIThread::initialize()
                                : false;
    int exitCode = 0;
    if (host.displayAvailable) {
        ui::DefaultBrowserLauncher launcher;
        ui::setBrowserLauncher(&launcher);
        ui::GtkMessageBoxHost boxes;
        setMessageBoxHost(&boxes);
        ui::GtkDownloadWindowHost downloadWindow;
        ui::setDownloadWindowHost(&downloadWindow);
        ui::GtkErrorHelpHost errorHelp;
        ui::setErrorHelpHost(&errorHelp);
        ui::GtkProxyCredentialsHost proxyCredentials;
        ui::setProxyCredentialsHost(&proxyCredentials);
        ui::UIThread::runSequence([&] { exitCode = WinMain(nullptr, nullptr, commandLine, 1, host); });
        ui::setProxyCredentialsHost(nullptr);
        ui::setErrorHelpHost(nullptr);
        ui::setDownloadWindowHost(nullptr);
        setMessageBoxHost(nullptr);
        ui::setBrowserLauncher(nullptr);
    } else {
        exitCode = WinMain(nullptr, nullptr, commandLine, 1, host);
    }
    return exitCode & 0xFF;
}
