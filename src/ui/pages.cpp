#include "ui/pages.h"

#include <cstdio>

#include "base/logger.h"
#include "base/message_box.h"
#include "base/string_table.h"
#include "ui/script_text.h"

namespace ui {
namespace {

std::string flag(bool b) { return b ? "1" : "0"; }

// Replaces the first "%s" of a table string; the rest of the text is left
// as it is, so a translated string cannot act as a format.
std::string substitute(const std::string& format, const std::string& value) {
    const auto pos = format.find("%s");
    if (pos == std::string::npos) {
        return format;
    }
    return format.substr(0, pos) + value + format.substr(pos + 2);
}

}  // namespace

CancelConfirmation::CancelConfirmation(std::string versionText, StringSource strings)
    : versionText_(std::move(versionText)), strings_(std::move(strings)) {}

bool CancelConfirmation::show() {
    try {
        const std::string caption = strings_(kCaptionId);
        const std::string text = substitute(strings_(kTextId), versionText_);
        const int answer =
            showMessageBox(text, caption, mb::YesNo | mb::DefButton2 | mb::IconWarning | mb::TaskModal);
        return answer == mb::IdYes;
    }
    KDS_CATCH_ALL_AND_LOG
    return true;
}

WelcomeDialog::WelcomeDialog(const UiSettings& settings) : Dialog("welcome.html", settings) {}

void WelcomeDialog::initPage() {
    callPage("showChangeFolder(" + flag(showChangeFolder) + ")");
    callPage("setChangeFolder(" + flag(changeFolder) + ")");
}

void WelcomeDialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "changeFolder") {
        changeFolder = !params.empty() && params[0] == "1";
        return;
    }
    Dialog::notify(name, params);
}

ChangeFolderDialog::ChangeFolderDialog(const UiSettings& settings, FolderBrowser& browser,
                                       StringSource strings)
    : Dialog("change_folder.html", settings), browser_(browser), strings_(std::move(strings)) {}

void ChangeFolderDialog::initPage() {
    callPage("showBackButton(" + flag(showBackButton) + ")");
    callPage("setFolder(" + jsQuote(folder) + ");");
}

void ChangeFolderDialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "browse") {
        // The chooser's texts and buttons speak the page's language.
        const StringResource::ThreadLanguageScope language(getLocale());
        std::string title;
        try {
            title = strings_(kBrowseTitleId);
        }
        KDS_CATCH_ALL_AND_LOG
        if (title.empty()) {
            title = "select";
        }
        const std::string chosen = browser_.browseForFolderOwnedBy(window(), title, folder);
        if (!chosen.empty()) {
            folder = chosen;
            callPage("setFolder(" + jsQuote(folder) + ");");
        }
        return;
    }
    Dialog::notify(name, params);
}

ProgressDialog::ProgressDialog(const UiSettings& settings) : Dialog("progress.html", settings) {}

void ProgressDialog::initPage() {
    for (const auto& banner : banners) {
        callPage("addBanner(" + jsQuote(banner) + ")");
    }
    if (switchInterval != 0) {
        callPage("setSwitchInterval(" + std::to_string(switchInterval) + ")");
    }
}

void ProgressDialog::setProgress(double percent) {
    callPage("setProgress(" + jsNumber(percent) + ")");
}

ErrorDialog::ErrorDialog(const UiSettings& settings) : Dialog("error.html", settings) {}

void ErrorDialog::initPage() {
    callPage("setUpdate(" + flag(isUpdate == 1) + ")");
    callPage("setErrorCode(" + std::to_string(errorCode) + ")");
}

}  // namespace ui
