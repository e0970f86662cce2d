#pragma once
// The end of an interactive installation as the user sees it: asks the
// installed runtime's deployment library whether its browser plug-in is
// disabled and whether security prompts were hidden, shows the plug-in,
// restore and completion pages as a Back/Next wizard (each only when it
// applies), then restores or resets the prompts and restarts the browsers
// or opens the verification page, as the user chose.

#include <functional>
#include <string>

#include "ui/pages.h"
#include "ui/ui_settings.h"

namespace closing {

// What the closing pages need from the run besides the installed home.
struct ClosingContext {
    const ui::UiSettings* settings = &ui::UiSettings::process();
    ui::StringSource strings = ui::programStrings();
    // The sponsor library's first answer (0 when there was none).
    int sponsorOfferResult = 0;
    // Whether the Internet can be reached; the vendor probe when empty.
    std::function<bool()> isConnected;
    // Told of each page just before it is shown (automation and tests).
    std::function<void(ui::Dialog&)> onShow;
};

// `home`: the installed runtime's home folder (a Windows path). Throws
// KdsError<std::runtime_error> "Empty Kova home" before showing anything
// when it is empty.
void FinishUIInstallationWithSecurityPrompts(const std::string& home, bool bShowVerifyPage, bool mediumToHigh,
                                             const std::string& installMethod,
                                             const ClosingContext& context = {});

// The completion page alone (Back and the security note shown, no sponsor),
// then its processing with the default browser.
void ShowCompleteDialogOnly(bool bShowVerifyPage, const ClosingContext& context = {});

}  // namespace closing
