#pragma once
// What a browser window reports about its page, to the window's owner.
// Every call arrives on the UI thread.

#include <string>
#include <vector>

#include "ui/ui_settings.h"

namespace ui {

class WindowHandler {
public:
    virtual ~WindowHandler() = default;
    virtual std::string getLocale() { return UiSettings::process().locale(); }
    virtual void onClose() {}
    virtual void onDocumentComplete() {}
    virtual void onNavigateError(int /*status*/) {}
    virtual void notify(const std::string& /*name*/, const std::vector<std::string>& /*params*/) {}
    virtual void setWindowProp(const std::string& /*name*/,
                               const std::vector<std::string>& /*params*/) {}
};

}  // namespace ui
