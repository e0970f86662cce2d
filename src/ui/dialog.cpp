#include "ui/dialog.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include "base/logger.h"
#include "base/string_table.h"
#include "ui/browser_launcher.h"

namespace ui {
namespace {

// atoi without its undefined overflow: out-of-range values saturate.
int toInt(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

}  // namespace

Dialog::Dialog(std::string pageFileName, const UiSettings& settings)
    : pageUrl_(settings.pageUrl(pageFileName)), locale_(settings.locale()) {}

Dialog::~Dialog() { detachWindow(); }

void Dialog::detachWindow() noexcept {
    try {
        window_.destroy();
    }
    KDS_CATCH_ALL_AND_LOG
}

int Dialog::showModal() {
    resultCond_.update([&] { result_ = 0; });
    show();
    int code = 0;
    resultCond_.wait([&] {
        code = result_;
        return code != 0;
    });
    hide();
    return code;
}

void Dialog::show() {
    // Every show reloads the page, so it waits for that load even when an
    // earlier one had completed: page calls made after show() returns must
    // reach the new document, not the one being replaced.
    loadCond_.update([&] { loadState_ = 1; });
    window_.enableCloseButton((closeButton_ & 1) != 0);
    window_.load(pageUrl_, this);
    loadCond_.wait([&] { return loadState_ != 1; });
    window_.show();
}

void Dialog::hide() { window_.hide(); }

void Dialog::endDialog(int code) {
    resultCond_.update([&] { result_ = code; });
}

int Dialog::loadState() {
    return loadCond_.read([&] { return loadState_; });
}

int Dialog::result() {
    return resultCond_.read([&] { return result_; });
}

void Dialog::onClose() {
    if (cancelHandler_ != nullptr) {
        // The question speaks the page's language, whatever the UI thread's.
        const StringResource::ThreadLanguageScope language(locale_);
        if (!cancelHandler_->confirmCancel()) {
            return;
        }
    }
    endDialog(kClosed);
}

void Dialog::onDocumentComplete() {
    try {
        initPage();
    }
    KDS_CATCH_ALL_AND_LOG
    loadCond_.update([&] { loadState_ = 2; });
    window_.center();
}

void Dialog::onNavigateError(int /*status*/) {
    loadCond_.update([&] { loadState_ = 0; });
}

void Dialog::resetLoadState() {
    loadCond_.read([&] {
        loadState_ = 0;
        return 0;
    });
}

void Dialog::notify(const std::string& name, const std::vector<std::string>& params) {
    if (name == "cancel") {
        window_.close();
    } else if (name == "next") {
        endDialog(kNext);
    } else if (name == "back") {
        endDialog(kBack);
    } else if (name == "a") {
        if (params.empty()) {
            KDS_ERROR("notify(a): requires 1 params");
            return;
        }
        launchDefaultBrowser(params[0]);
    }
}

void Dialog::setWindowProp(const std::string& name, const std::vector<std::string>& params) {
    if (strcasecmp(name.c_str(), "title") == 0) {
        if (params.size() != 1) {
            KDS_ERROR("setWindowProp(Title): requires 1 params");
            return;
        }
        KDS_INFO("setWindowProp(Title): " << params[0]);
        window_.setTitle(params[0]);
    } else if (strcasecmp(name.c_str(), "size") == 0) {
        if (params.size() != 2) {
            KDS_ERROR("setWindowProp(Size): requires 2 params");
            return;
        }
        const int width = toInt(params[0]);
        const int height = toInt(params[1]);
        KDS_INFO("setWindowProp(Size): " << width << " x " << height);
        window_.setSize({width, height});
    } else if (strcasecmp(name.c_str(), "closeButton") == 0) {
        if (params.size() != 1) {
            KDS_ERROR("setWindowProp(closeButton): requires 1 params");
            return;
        }
        const int value = toInt(params[0]);
        const bool enabled = value != 0;
        closeButton_ = enabled ? (closeButton_ | 1U) : (closeButton_ & ~1U);
        KDS_INFO("setWindowProp(closeButton): " << value);
        window_.enableCloseButton(enabled);
    } else {
        KDS_ERROR("setWindowProp: unexpected prop: '" << name << "'");
    }
}

void Dialog::callPage(const std::string& script) {
    try {
        window_.execJScript(script);
    }
    KDS_CATCH_ALL_AND_LOG
}

}  // namespace ui
