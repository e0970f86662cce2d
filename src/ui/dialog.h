#pragma once
// A page dialog: one installer screen shown in a browser window, with the
// host-side object that feeds the page, takes its notifications and hands
// a result to the waiting sequence thread.

#include <string>
#include <vector>

#include "ui/browser_window.h"
#include "ui/ui_settings.h"
#include "ui/ui_thread.h"
#include "ui/window_handler.h"

namespace ui {

class Dialog : public WindowHandler {
public:
    // Results of showModal().
    static constexpr int kClosed = 1;
    static constexpr int kNext = 2;
    static constexpr int kBack = 3;
    static constexpr int kListLink = 4;

    class CancelHandler {
    public:
        virtual ~CancelHandler() = default;
        // True lets the dialog close as cancelled.
        virtual bool confirmCancel() = 0;
    };

    Dialog(std::string pageFileName, const UiSettings& settings);
    ~Dialog() override;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Sequence thread.
    int showModal();
    void show();
    void hide();
    void endDialog(int code);

    void setCancelHandler(CancelHandler* handler) { cancelHandler_ = handler; }
    const std::string& pageUrl() const { return pageUrl_; }
    BrowserWindow& window() { return window_; }
    int loadState();
    int result();

    // UI thread.
    std::string getLocale() override { return locale_; }
    void onClose() override;
    void onDocumentComplete() override;
    void onNavigateError(int status) override;
    void notify(const std::string& name, const std::vector<std::string>& params) override;
    void setWindowProp(const std::string& name, const std::vector<std::string>& params) override;
    virtual void resetLoadState();

protected:
    // Page-specific start-up calls, made on document complete before the
    // page counts as loaded.
    virtual void initPage() {}
    // Runs one line of script in the page, logging a failure.
    void callPage(const std::string& script);
    // Destroys the window so no page event reaches this object any more.
    // Each page class calls it first in its own destructor: by the time the
    // base destructor runs, the derived members an event handler uses are
    // gone already.
    void detachWindow() noexcept;

private:
    BrowserWindow window_;
    std::string pageUrl_;
    std::string locale_;
    UiCondition resultCond_;
    int result_ = 0;
    UiCondition loadCond_;
    int loadState_ = 0;
    CancelHandler* cancelHandler_ = nullptr;
    unsigned closeButton_ = 1;
};

}  // namespace ui
