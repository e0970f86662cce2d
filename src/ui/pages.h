#pragma once
// The screens of a normal installation and the cancel confirmation.

#include <functional>
#include <string>
#include <vector>

#include "ui/dialog.h"

namespace ui {

// Localised strings by id (the program's string table in production).
using StringSource = std::function<std::string(unsigned id)>;
// The program's string table in the current thread's language (a dialog
// runs its boxes and chooser in its page's language).
StringSource programStrings();

// Asks "Are you sure you want to cancel ... installation?" with Yes/No, No
// by default. A failure lets the cancel go ahead.
class CancelConfirmation : public Dialog::CancelHandler {
public:
    static constexpr unsigned kCaptionId = 3500;
    static constexpr unsigned kTextId = 3501;

    // `versionText`: the display form of the version being installed.
    CancelConfirmation(std::string versionText, StringSource strings);
    bool confirmCancel() override { return show(); }
    bool show();

private:
    std::string versionText_;
    StringSource strings_;
};

class WelcomeDialog : public Dialog {
public:
    explicit WelcomeDialog(const UiSettings& settings);
    ~WelcomeDialog() override { detachWindow(); }
    bool showChangeFolder = true;
    bool changeFolder = false;

    void notify(const std::string& name, const std::vector<std::string>& params) override;

protected:
    void initPage() override;
};

// Lets the user pick a folder; empty when nothing was chosen.
class FolderBrowser {
public:
    virtual ~FolderBrowser() = default;
    virtual std::string browseForFolder(const std::string& title, const std::string& start) = 0;
    // The same, owned by `owner`: modal over it and kept above it. Browsers
    // without windows of their own have nothing to attach and ignore it.
    virtual std::string browseForFolderOwnedBy(BrowserWindow& /*owner*/, const std::string& title,
                                               const std::string& start) {
        return browseForFolder(title, start);
    }
};

class ChangeFolderDialog : public Dialog {
public:
    static constexpr unsigned kBrowseTitleId = 3510;

    ChangeFolderDialog(const UiSettings& settings, FolderBrowser& browser, StringSource strings);
    ~ChangeFolderDialog() override { detachWindow(); }
    bool showBackButton = true;
    std::string folder;  // read and written on the UI thread while shown

    void notify(const std::string& name, const std::vector<std::string>& params) override;

protected:
    void initPage() override;

private:
    FolderBrowser& browser_;
    StringSource strings_;
};

class ProgressDialog : public Dialog {
public:
    explicit ProgressDialog(const UiSettings& settings);
    ~ProgressDialog() override { detachWindow(); }
    std::vector<std::string> banners;
    int switchInterval = 0;  // ms; 0 keeps the page's default

    void setProgress(double percent);

protected:
    void initPage() override;
};

class ErrorDialog : public Dialog {
public:
    explicit ErrorDialog(const UiSettings& settings);
    ~ErrorDialog() override { detachWindow(); }
    int isUpdate = 0;
    int errorCode = 0;

protected:
    void initPage() override;
};

}  // namespace ui
