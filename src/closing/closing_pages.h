#pragma once
// The closing pages of an installation: the completion page (with the
// restart question and the sponsor header and note), the page that offers
// to restore hidden security prompts, and the page saying the browser
// plug-in is disabled. The closing sequence sets their fields before
// showModal() and reads `restartBrowser` and `restore` back afterwards.

#include <string>
#include <vector>

#include "ui/dialog.h"
#include "ui/pages.h"

namespace closing {

class CompleteDialog : public ui::Dialog {
public:
    static constexpr unsigned kRestartCaptionId = 3520;
    static constexpr unsigned kRestartTextId = 3521;

    CompleteDialog(const ui::UiSettings& settings, ui::StringSource strings);
    ~CompleteDialog() override { detachWindow(); }

    bool showBackButton = true;
    bool showSecurity = false;
    bool showRestartBrowser = false;
    bool restartBrowser = true;
    bool showVerify = false;
    std::string sponsor;  // "SP<n>", or empty

    void notify(const std::string& name, const std::vector<std::string>& params) override;

protected:
    void initPage() override;

private:
    ui::StringSource strings_;
};

class RestoreSecurityDialog : public ui::Dialog {
public:
    RestoreSecurityDialog(const ui::UiSettings& settings, bool showBackButton, bool restore);
    ~RestoreSecurityDialog() override { detachWindow(); }

    bool showBackButton;
    bool restore;

    void notify(const std::string& name, const std::vector<std::string>& params) override;

protected:
    void initPage() override;
};

class PluginDisabledDialog : public ui::Dialog {
public:
    explicit PluginDisabledDialog(const ui::UiSettings& settings);
    ~PluginDisabledDialog() override { detachWindow(); }
};

}  // namespace closing
