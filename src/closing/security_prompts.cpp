#include "closing/security_prompts.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/browsers.h"
#include "base/errors.h"
#include "base/logger.h"
#include "base/registry.h"
#include "closing/closing_pages.h"
#include "machine/registry_store.h"
#include "net/net_utils.h"
#include "partners/deploy_lib_loader.h"
#include "ui/browser_launcher.h"

namespace closing {
namespace {

constexpr const char* kRestartKey = "SOFTWARE\\KovaSoft";

bool connected(const ClosingContext& context) {
    return context.isConnected ? context.isConnected() : NetUtils::isConnected();
}

// A native 64-bit installer on 64-bit Windows restarts no browser and
// shows no verification page.
bool isNative64BitProcess() { return !machine::processIs32Bit(); }

void InitCompleteDialog(bool showBackButton, CompleteDialog& dialog, bool showVerify, bool showSecurity,
                        int sponsorOffer, const ClosingContext& context) {
    dialog.showBackButton = showBackButton;
    const bool firefox = !isNative64BitProcess() && GetRegValueOfStringType("FIREFOXRESTART", nullptr, kRestartKey);
    if (firefox) KDS_INFO("The Firefox browser restart flag is set");
    const bool ie = !isNative64BitProcess() && GetRegValueOfStringType("IERESTART", nullptr, kRestartKey);
    if (ie) KDS_INFO("The IE browser restart flag is set");
    if (firefox || ie) {
        KDS_INFO("The browser restart flag is set for the final dialog");
        dialog.showRestartBrowser = true;
        showVerify = false;
    }
    if (isNative64BitProcess()) {
        KDS_INFO("The installer is 64 bit online, set bShowVerifyPage = FALSE");
        showVerify = false;
    }
    if (!connected(context)) {
        KDS_INFO("Internet Connection not available");
        showVerify = false;
    }
    if (showVerify) KDS_INFO("Verify page will be displayed, so show text");
    dialog.showVerify = showVerify;
    dialog.showSecurity = showSecurity;
    if (sponsorOffer > 0) {
        KDS_INFO("The sponsors install flag is set");
        dialog.sponsor = "SP" + std::to_string(sponsorOffer);
    }
}

void ShowDialogs(const std::vector<ui::Dialog*>& panes, const ClosingContext& context) {
    std::size_t i = 0;
    for (;;) {
        KDS_INFO("ShowDialogs: pane index is " << i);
        if (context.onShow) context.onShow(*panes[i]);
        const int r = panes[i]->showModal();
        if (r == ui::Dialog::kNext) {
            ++i;
        } else if (r == ui::Dialog::kBack) {
            --i;  // wraps past the first pane, which ends the wizard
        } else {
            KDS_INFO("Cancel is pushed, exit ShowDialogs");
            return;
        }
        if (i >= panes.size()) return;
    }
}

void ProcessRestoreSecurityDialog(const std::string& home, const RestoreSecurityDialog& dialog) {
    FunctionTracer tracer(Logger::instance(), __FILE__, __LINE__, "ProcessRestoreSecurityDialog",
                          "ProcessRestoreSecurityDialog");
    try {
        partners::DeployLibLoader loader(home);
        if (dialog.restore) {
            KDS_INFO("Checkbox for restoreSecurityPrompts is selected. Calling deploy to "
                     "doClearUserPreviousDecisions...");
            loader.doClearUserPreviousDecisions();
        } else {
            KDS_INFO("Checkbox for restoreSecurityPrompts is NOT selected. Calling deploy to "
                     "doResetUserPreviousDecisions...");
            loader.doResetUserPreviousDecisions();
        }
    } catch (const std::exception& e) {
        KDS_ERROR("DeployLibLoaderError in DeployLibLoader constructor " << e.what());
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void ProcessCompleteDialog(const CompleteDialog& dialog, const std::string& installMethod) {
    FunctionTracer tracer(Logger::instance(), __FILE__, __LINE__, "ProcessCompleteDialog", "ProcessCompleteDialog");
    if (dialog.showRestartBrowser && dialog.restartBrowser) {
        KDS_INFO("The installer will restart browser");
        BrowserRestart();
    } else {
        deleteRestartFlag("IERESTART");
        deleteRestartFlag("FIREFOXRESTART");
    }
    if (!dialog.showVerify) return;
    const std::string method = lower(installMethod);
    if (method == "kchrome") {
        LaunchChrome();
    } else if (method == "kxpi") {
        LaunchFirefox();
    } else if (method == "kcab") {
        LaunchIE();
    } else {
        ui::launchDefaultBrowser(browsers::verifyPageUrl());
    }
}

}  // namespace

void FinishUIInstallationWithSecurityPrompts(const std::string& home, bool bShowVerifyPage, bool mediumToHigh,
                                             const std::string& installMethod, const ClosingContext& context) {
    FunctionTracer tracer(Logger::instance(), __FILE__, __LINE__, "FinishUIInstallationWithSecurityPrompts",
                          "FinishUIInstallationWithSecurityPrompts");
    if (home.empty()) {
        KDS_THROW(std::runtime_error, "Empty Kova home");
    }
    bool pluginDisabled = false;
    bool restoreNeeded = false;
    try {
        partners::DeployLibLoader loader(home);
        const bool disabled = loader.isKovaPluginDisabled();
        const bool hidden = loader.isPreviousSecurityDecisionsExist();
        pluginDisabled = disabled;
        restoreNeeded = hidden;
    } catch (const std::exception& e) {
        KDS_ERROR("DeployLibLoaderError in DeployLibLoader constructor " << e.what());
    }

    PluginDisabledDialog pluginPage(*context.settings);
    RestoreSecurityDialog restorePage(*context.settings, pluginDisabled, true);
    CompleteDialog completePage(*context.settings, context.strings);
    InitCompleteDialog(pluginDisabled || restoreNeeded, completePage, bShowVerifyPage && !pluginDisabled,
                       mediumToHigh, context.sponsorOfferResult, context);

    std::vector<ui::Dialog*> panes;
    if (pluginDisabled) {
        KDS_INFO("Adding KovaPlugin pane. It will be shown.");
        panes.push_back(&pluginPage);
    }
    if (restoreNeeded) {
        KDS_INFO("Adding  RestoreSecurity pane. It will be shown.");
        panes.push_back(&restorePage);
    }
    panes.push_back(&completePage);
    KDS_INFO("The installer will display the Setup Complete dialog");
    ShowDialogs(panes, context);
    KDS_INFO("The Setup Complete dialog is closed");

    if (restoreNeeded) ProcessRestoreSecurityDialog(home, restorePage);
    ProcessCompleteDialog(completePage, installMethod);
}

void ShowCompleteDialogOnly(bool bShowVerifyPage, const ClosingContext& context) {
    CompleteDialog dialog(*context.settings, context.strings);
    InitCompleteDialog(true, dialog, bShowVerifyPage, true, 0, context);
    if (context.onShow) context.onShow(dialog);
    dialog.showModal();
    ProcessCompleteDialog(dialog, "");
}

}  // namespace closing
