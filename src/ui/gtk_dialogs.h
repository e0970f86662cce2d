#pragma once
// The toolkit's message box and folder chooser behind the program's
// interfaces. Install the message box host only for an interactive run.

#include <string>

#include "base/message_box.h"
#include "ui/pages.h"

namespace ui {

class GtkMessageBoxHost : public MessageBoxHost {
public:
    // Runs the box modally on the UI thread; 0 when it cannot be shown.
    int show(const std::string& text, const std::string& caption, unsigned flags) override;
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
