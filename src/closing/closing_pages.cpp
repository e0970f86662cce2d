#include "closing/closing_pages.h"

#include "base/logger.h"
#include "base/message_box.h"
#include "ui/script_text.h"

namespace closing {
namespace {

std::string flag(bool b) { return b ? "1" : "0"; }

}  // namespace

CompleteDialog::CompleteDialog(const ui::UiSettings& settings, ui::StringSource strings)
    : Dialog("complete.html", settings), strings_(std::move(strings)) {}

void CompleteDialog::initPage() {
    callPage("showBackButton(" + flag(showBackButton) + ")");
    callPage("showSecurity(" + flag(showSecurity) + ")");
    callPage("showRestartBrowser(" + flag(showRestartBrowser) + ")");
    callPage("setRestartBrowser(" + flag(restartBrowser) + ")");
    callPage("showVerify(" + flag(showVerify) + ")");
    callPage("selectSponsor(" + ui::jsQuote(sponsor) + ")");
}

void CompleteDialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "restartBrowser") {
        restartBrowser = !params.empty() && params[0] == "1";
        return;
    }
    if ((name == "cancel" || name == "next") && showRestartBrowser && !restartBrowser) {
        try {
            const std::string caption = strings_(kRestartCaptionId);
            const std::string text = strings_(kRestartTextId);
            const int answer =
                showMessageBox(text, caption, mb::OkCancel | mb::DefButton2 | mb::IconWarning | mb::TaskModal);
            if (answer == mb::IdOk) {
                restartBrowser = true;
            }
        }
        KDS_CATCH_ALL_AND_LOG
    }
    Dialog::notify(name, params);
}

RestoreSecurityDialog::RestoreSecurityDialog(const ui::UiSettings& settings, bool showBack, bool restoreIt)
    : Dialog("restore_security.html", settings), showBackButton(showBack), restore(restoreIt) {}

void RestoreSecurityDialog::initPage() {
    callPage("showBackButton(" + flag(showBackButton) + ")");
    callPage("setRestoreCheckbox(" + flag(restore) + ")");
}

void RestoreSecurityDialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "restoreSecurity") {
        restore = !params.empty() && params[0] == "1";
        return;
    }
    Dialog::notify(name, params);
}

PluginDisabledDialog::PluginDisabledDialog(const ui::UiSettings& settings)
    : Dialog("plugin_disabled.html", settings) {}

}  // namespace closing
