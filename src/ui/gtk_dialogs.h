#pragma once
// The toolkit's message box and folder chooser behind the program's
// interfaces. Install the message box host only for an interactive run.
// Both speak the asking thread's string-table language, buttons included.
// The chooser works on the machine: it takes and gives Windows paths and
// refuses a folder that is not on one of the machine's drives.

#include <string>

#include "base/message_box.h"
#include "ui/pages.h"

namespace ui {

// String-table ids of the button labels ("&Yes", ...) and of the chooser's
// refusal of a folder off the machine.
inline constexpr unsigned kRefusedId = 3511;
inline constexpr unsigned kYesLabelId = 3530;
inline constexpr unsigned kNoLabelId = 3531;
inline constexpr unsigned kOkLabelId = 3532;
inline constexpr unsigned kCancelLabelId = 3533;

class GtkMessageBoxHost : public MessageBoxHost {
public:
    // Runs the box modally on the UI thread; 0 when it cannot be shown.
    int show(const std::string& text, const std::string& caption, unsigned flags,
             const std::string& language) override;
};

class GtkFolderBrowser : public FolderBrowser {
public:
    std::string browseForFolder(const std::string& title, const std::string& start) override;
    std::string browseForFolderOwnedBy(BrowserWindow& owner, const std::string& title,
                                       const std::string& start) override;

private:
    static std::string run(BrowserWindow* owner, const std::string& title, const std::string& start);
};

}  // namespace ui
