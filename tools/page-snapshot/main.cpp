// page-snapshot OUTDIR [PAGE...] [--locale CODE]...
// Shows each installer page (and the download window) in each locale (all eleven by default) with
// typical data and writes OUTDIR/<page>_<locale>.png. Needs a display
// (run it under xvfb-run).

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/string_table.h"
#include "ui/gtk_download_dialog.h"
#include "ui/pages.h"
#include "ui/ui_settings.h"
#include "ui/ui_thread.h"

namespace {

class NoFolderBrowser : public ui::FolderBrowser {
public:
    std::string browseForFolder(const std::string&, const std::string&) override { return {}; }
};

bool snapshot(ui::Dialog& dialog, const std::filesystem::path& file,
              const std::function<void()>& afterShow = {}) {
    dialog.show();
    if (afterShow) {
        afterShow();
    }
    // Let the page lay out and paint once before it is captured.
    dialog.window().execJScript("document.body.offsetHeight");
    const bool ok = dialog.window().snapshotPng(file.string());
    dialog.hide();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pages;
    std::vector<std::string> locales;
    std::filesystem::path out;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--locale") == 0 && i + 1 < argc) {
            locales.emplace_back(argv[++i]);
        } else if (out.empty()) {
            out = argv[i];
        } else {
            pages.emplace_back(argv[i]);
        }
    }
    if (out.empty()) {
        std::cerr << "usage: page-snapshot OUTDIR [welcome|change_folder|progress|download|error]... "
                     "[--locale CODE]...\n";
        return 2;
    }
    if (pages.empty()) {
        pages = {"welcome", "change_folder", "progress", "download", "error"};
    }
    if (locales.empty()) {
        locales = {"de", "en", "es", "fr", "it", "ja", "ko", "pt_BR", "sv", "zh_CN", "zh_TW"};
    }
    for (const auto& l : locales) {
        if (!ui::isSupportedLocale(l)) {
            std::cerr << "page-snapshot: unknown locale " << l << "\n";
            return 2;
        }
    }
    if (!ui::UIThread::initialize()) {
        std::cerr << "page-snapshot: cannot open the display\n";
        return 1;
    }
    std::filesystem::create_directories(out);
    int failures = 0;
    ui::UIThread::runSequence([&] {
        for (const auto& locale : locales) {
            const ui::UiSettings settings(locale);
            for (const auto& page : pages) {
                const auto file = out / (page + "_" + locale + ".png");
                bool ok = false;
                if (page == "welcome") {
                    ui::WelcomeDialog d(settings);
                    ok = snapshot(d, file);
                } else if (page == "change_folder") {
                    NoFolderBrowser browser;
                    ui::ChangeFolderDialog d(settings, browser, ui::programStrings());
                    d.folder = "C:\\Program Files\\Kova\\";
                    ok = snapshot(d, file);
                } else if (page == "progress") {
                    ui::ProgressDialog d(settings);
                    ok = snapshot(d, file, [&] { d.setProgress(42); });
                } else if (page == "download") {
                    StringResource::setThreadLanguage(locale);
                    ui::CDownloadDialog d;
                    d.setProgress(75, 42);
                    ok = ui::snapshotDownloadWindow(d, file.string());
                } else if (page == "error") {
                    ui::ErrorDialog d(settings);
                    d.errorCode = 1603;
                    ok = snapshot(d, file);
                } else {
                    std::cerr << "page-snapshot: unknown page " << page << "\n";
                }
                std::cout << (ok ? "wrote " : "FAILED ") << file.string() << "\n";
                failures += ok ? 0 : 1;
            }
        }
    });
    return failures == 0 ? 0 : 1;
}
