#pragma once
// The download window and the connection-error dialog drawn by the toolkit
// on the UI thread. Install these hosts only for an interactive run; the
// windows are named "kova-download-window" and "kova-error-help" so that a
// test can find them among the toplevels.

#include <string>

#include "ui/download_dialog.h"

namespace ui {

class GtkDownloadWindowHost : public DownloadWindowHost {
public:
    // Modal on the UI thread; without a UI thread it only waits for the end
    // of the download.
    int run(CDownloadDialog& dialog) override;
};

class GtkErrorHelpHost : public ErrorHelpHost {
public:
    // Modal on the UI thread; kIdCancel without a UI thread.
    int run(CErrorHelpDialog& dialog) override;
};

// Draws the window as it stands (without running it) into a PNG file; for
// people to look at. False without a display or when the file cannot be
// written.
bool snapshotDownloadWindow(CDownloadDialog& dialog, const std::string& pngPath);

}  // namespace ui
