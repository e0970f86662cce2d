#pragma once
// A top-level window hosting one browser view (the browser control), with
// the own res scheme and the window.external bridge. Every method may be
// called from any thread; the work runs on the UI thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "ui/script_text.h"
#include "ui/ui_thread.h"
#include "ui/window_handler.h"

namespace ui {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

class BrowserWindow {
public:
    static constexpr Size kClientSize{500, 354};

    BrowserWindow();
    ~BrowserWindow();
    BrowserWindow(const BrowserWindow&) = delete;
    BrowserWindow& operator=(const BrowserWindow&) = delete;

    // Creates the (hidden) window on first use and navigates it to `url`;
    // page events go to `handler`.
    void load(const std::string& url, WindowHandler* handler);
    // Destroys the window; it can be loaded again afterwards.
    void destroy();
    bool exists() const;

    // Evaluates one line of script in the page and returns its value.
    // Throws std::logic_error "browser control does not exist" without a
    // window and std::runtime_error "JScript execution error" when the script
    // fails (or the page's process dies meanwhile).
    Variant execJScript(const std::string& script);

    void show();  // shows the window on top, without moving it
    void hide();
    void center();
    void enableCloseButton(bool enabled);
    void setTitle(const std::string& title);
    void setSize(Size outer);
    // As the title-bar close button: reaches the handler's onClose.
    void close();

    // (width * dpi / 96) rounded as the system's MulDiv does.
    static Size scale2systemDPI(Size size, int dpiX, int dpiY);
    static Size scale2systemDPI(Size size);
    // The outer size for a client size. The window manager draws the frame
    // here, so the two are the same.
    static Size clientSize2windowSize(Size size);
    // Test seam: the dots per inch the next windows are created for (null:
    // the screen's own).
    static void setSystemDpiOverride(std::optional<int> dpi);

    // Inspection for tests and tools.
    std::string title() const;
    Size clientSize() const;
    bool closeButtonEnabled() const;
    bool isVisible() const;
    std::string currentUri() const;
    unsigned long nativeWindowId() const;
    // The toolkit's window (a GtkWindow), for the dialogs this window owns;
    // null without a window. Use it on the UI thread only.
    void* nativeWindow() const;
    void terminateWebProcess();
    // Resource loads held back by stalled test entries so far.
    static std::size_t stalledRequestCount();
    // Renders the page into a PNG file; false on failure.
    bool snapshotPng(const std::string& path);

    struct Impl;

private:
    UIThread uiThread_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ui
