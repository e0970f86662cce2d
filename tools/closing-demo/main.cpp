// kova-closing: runs the closing pages of an installation on the machine,
// as the installer does at its end, for people to watch.
//   kova-closing HOME [--method kxpi|kchrome|kcab] [--sponsor N] [--verify]
//                [--medium-to-high] [--locale CODE] [--online]
//   kova-closing --complete-only [--verify] [--online]
// HOME is the installed runtime's home folder (C:\Program Files\Kova\...).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "base/message_box.h"
#include "closing/security_prompts.h"
#include "ui/browser_launcher.h"
#include "ui/gtk_dialogs.h"
#include "ui/ui_thread.h"

int main(int argc, char** argv) {
    std::string home, method, locale = "en";
    bool verify = false, mediumToHigh = false, online = false, completeOnly = false;
    int sponsor = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--method" && i + 1 < argc) method = argv[++i];
        else if (a == "--sponsor" && i + 1 < argc) sponsor = std::atoi(argv[++i]);
        else if (a == "--locale" && i + 1 < argc) locale = argv[++i];
        else if (a == "--verify") verify = true;
        else if (a == "--medium-to-high") mediumToHigh = true;
        else if (a == "--online") online = true;
        else if (a == "--complete-only") completeOnly = true;
        else if (home.empty() && a.rfind("--", 0) != 0) home = a;
        else {
            std::cerr << "usage: kova-closing HOME [--method M] [--sponsor N] [--verify] [--medium-to-high]"
                         " [--locale CODE] [--online] | --complete-only [--verify] [--online]\n";
            return 2;
        }
    }
    if ((home.empty() && !completeOnly) || !ui::isSupportedLocale(locale)) {
        std::cerr << "kova-closing: a runtime home and a known locale are needed\n";
        return 2;
    }
    if (!ui::UIThread::initialize()) {
        std::cerr << "kova-closing: cannot open the display\n";
        return 1;
    }
    ui::DefaultBrowserLauncher launcher;
    ui::setBrowserLauncher(&launcher);
    ui::GtkMessageBoxHost boxes;
    setMessageBoxHost(&boxes);
    ui::UiSettings::process().setLocale(locale);
    closing::ClosingContext context;
    context.sponsorOfferResult = sponsor;
    // Without --online the vendor probe decides.
    if (online) context.isConnected = [] { return true; };
    int rc = 0;
    ui::UIThread::runSequence([&] {
        try {
            if (completeOnly) {
                closing::ShowCompleteDialogOnly(verify, context);
            } else {
                closing::FinishUIInstallationWithSecurityPrompts(home, verify, mediumToHigh, method, context);
            }
        } catch (const std::exception& e) {
            std::cerr << "kova-closing: " << e.what() << "\n";
            rc = 1;
        }
    });
    setMessageBoxHost(nullptr);
    ui::setBrowserLauncher(nullptr);
    return rc;
}
