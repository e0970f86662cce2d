#include "ui/download_dialog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/logger.h"
#include "base/string_table.h"
#include "ipc/timer.h"
#include "ui/browser_launcher.h"

// The vendor's site named and linked by the download window.
#ifndef KOVA_VENDOR_SITE_NAME
#define KOVA_VENDOR_SITE_NAME "www.corvid.example"
#endif
#ifndef KOVA_VENDOR_SITE_URL
#define KOVA_VENDOR_SITE_URL "https://www.corvid.example/"
#endif

namespace ui {

std::string vendorSiteName() { return KOVA_VENDOR_SITE_NAME; }
std::string vendorSiteUrl() { return KOVA_VENDOR_SITE_URL; }

bool splitLinkText(std::string_view text, LinkText* out) {
    const auto open = text.find("<l>");
    const auto close = open == std::string_view::npos ? open : text.find("</l>", open + 3);
    if (close == std::string_view::npos) {
        KDS_ERROR("Cannot find open/close tag(s): " << text);
        return false;
    }
    out->before = std::string(text.substr(0, open));
    out->link = std::string(text.substr(open + 3, close - open - 3));
    out->after = std::string(text.substr(close + 4));
    return true;
}

namespace {

struct FormatArg {
    bool isInt;
    long long i;
    double d;
};

// The table's texts know only %d and %.0f; anything else, or a count that
// does not match, is refused instead of being handed to printf.
std::string formatTimeLeft(const std::string& format, const std::vector<FormatArg>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        const std::string_view rest = std::string_view(format).substr(i + 1);
        if (rest.starts_with("%")) {
            out += '%';
            i += 1;
        } else if (rest.starts_with("d") && next < args.size() && args[next].isInt) {
            out += std::to_string(args[next++].i);
            i += 1;
        } else if (rest.starts_with(".0f") && next < args.size() && !args[next].isInt) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.0f", args[next++].d);
            out += buf;
            i += 3;
        } else {
            throw std::runtime_error("bad time-left format: " + format);
        }
    }
    if (next != args.size()) {
        throw std::runtime_error("bad time-left format: " + format);
    }
    return out;
}

double clampPercent(double percent) {
    if (!(percent > 0)) {  // also NaN
        return 0;
    }
    return std::min(percent, 100.0);
}

}  // namespace

std::string timeLeftText(double elapsedSeconds, double percent, std::string_view locale) {
    const double p = clampPercent(percent);
    if (p <= 0.1) {
        return {};
    }
    const double estimate = std::max(0.0, elapsedSeconds) / p * (100.0 - p);
    // Bounded so that a wild sample cannot overflow the hours.
    const long long remaining =
        std::isfinite(estimate) ? static_cast<long long>(std::min(estimate, 1e12)) : 0;
    const long long h = remaining / 3600;
    const long long m = (remaining / 60) % 60;
    const double s = static_cast<double>(remaining % 60);
    if (h >= 2) {
        return formatTimeLeft(StringResource::string(2007, locale), {{true, h, 0}, {true, m, 0}, {false, 0, s}});
    }
    if (h == 1) {
        return formatTimeLeft(StringResource::string(2008, locale), {{true, h, 0}, {true, m, 0}, {false, 0, s}});
    }
    if (m > 0) {
        return formatTimeLeft(StringResource::string(2009, locale), {{true, m, 0}, {false, 0, s}});
    }
    return formatTimeLeft(StringResource::string(2010, locale), {{false, 0, s}});
}

int progressBarPosition(double percent) {
    return static_cast<int>(std::ceil(clampPercent(percent) * 10));
}

// --- CDownloadDialog

namespace {
std::mutex gHostMutex;
DownloadWindowHost* gDownloadHost = nullptr;
ErrorHelpHost* gErrorHost = nullptr;
}  // namespace

void setDownloadWindowHost(DownloadWindowHost* host) noexcept {
    std::lock_guard lock(gHostMutex);
    gDownloadHost = host;
}

void setErrorHelpHost(ErrorHelpHost* host) noexcept {
    std::lock_guard lock(gHostMutex);
    gErrorHost = host;
}

CDownloadDialog::CDownloadDialog() : language_(StringResource::threadLanguage()) {}

void CDownloadDialog::setProgress(double elapsedSeconds, double percent) {
    ipc::Mutex::Lock lock(lock_);
    elapsedSeconds_ = elapsedSeconds;
    percent_ = percent;
}

void CDownloadDialog::setDone() {
    ipc::Mutex::Lock lock(lock_);
    done_ = true;
    lock_.notify(false);
    if (waker_) {
        waker_();
    }
}

bool CDownloadDialog::isDone() {
    ipc::Mutex::Lock lock(lock_);
    return done_;
}

double CDownloadDialog::percent() {
    ipc::Mutex::Lock lock(lock_);
    return percent_;
}

double CDownloadDialog::elapsedSeconds() {
    ipc::Mutex::Lock lock(lock_);
    return elapsedSeconds_;
}

void CDownloadDialog::setWaker(std::function<void()> waker) {
    ipc::Mutex::Lock lock(lock_);
    waker_ = std::move(waker);
}

int CDownloadDialog::doModal() {
    DownloadWindowHost* host = nullptr;
    {
        std::lock_guard lock(gHostMutex);
        host = gDownloadHost;
    }
    if (host != nullptr) {
        return host->run(*this);
    }
    return waitUntilDone();
}

int CDownloadDialog::waitUntilDone() {
    KDS_INFO("No download window: waiting for the download to end");
    ipc::Mutex::Lock lock(lock_);
    while (!done_) {
        lock_.wait(lock);
    }
    return kIdOk;
}

CDownloadDialog::Tick CDownloadDialog::tick() {
    Tick t;
    ipc::Mutex::Lock lock(lock_);
    if (done_) {
        t.done = true;
        return t;
    }
    if (clampPercent(percent_) > 0.1) {
        t.moved = true;
        t.barPosition = progressBarPosition(percent_);
        try {
            t.timeLeft = timeLeftText(elapsedSeconds_, percent_, language_);
        } catch (const std::exception& e) {
            KDS_ERROR("Cannot show the time left: " << e.what());
            t.moved = false;
        }
    }
    return t;
}

bool CDownloadDialog::cancelPressed() {
    return cancelHandler_ == nullptr || cancelHandler_->confirmCancel();
}

bool CDownloadDialog::openSite() { return launchDefaultBrowser(vendorSiteUrl()); }

// --- CErrorHelpDialog

CErrorHelpDialog::CErrorHelpDialog(unsigned messageId)
    : messageId_(messageId), language_(StringResource::threadLanguage()) {}

int CErrorHelpDialog::doModal() {
    ErrorHelpHost* host = nullptr;
    {
        std::lock_guard lock(gHostMutex);
        host = gErrorHost;
    }
    if (host == nullptr) {
        KDS_INFO("No error dialog: " << message());
        return kIdCancel;
    }
    return host->run(*this);
}

std::string CErrorHelpDialog::message() const {
    std::string text = StringResource::string(messageId_, language_);
    // At most 256 characters, never cutting a character in two.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++chars > 256) {
            text.resize(i);
            break;
        }
    }
    return text;
}

std::string CErrorHelpDialog::helpAddress() const { return StringResource::string(2034, language_); }

bool CErrorHelpDialog::openHelp() { return launchDefaultBrowser(helpAddress()); }

int RecordingErrorHelpHost::run(CErrorHelpDialog& dialog) {
    std::lock_guard lock(mutex_);
    shown_.push_back(dialog.messageId());
    if (answers_.empty()) {
        return kIdCancel;
    }
    const int answer = answers_.front();
    answers_.erase(answers_.begin());
    return answer;
}

void RecordingErrorHelpHost::answerNext(int result) {
    std::lock_guard lock(mutex_);
    answers_.push_back(result);
}

std::vector<unsigned> RecordingErrorHelpHost::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// --- DownloadDialogController

namespace {
class TimerStopwatch : public DownloadDialogController::Stopwatch {
public:
    std::uint32_t elapsedMs() override { return timer_.elapsed(); }

private:
    HighResolutionTimer timer_;
};
}  // namespace

DownloadDialogController::DownloadDialogController(CDownloadDialog& dialog, StopwatchFactory stopwatches)
    : dialog_(dialog), stopwatches_(std::move(stopwatches)) {
    if (!stopwatches_) {
        stopwatches_ = [] { return std::make_unique<TimerStopwatch>(); };
    }
}

void DownloadDialogController::onStart(InstallerDownloader& downloader) {
    ipc::Mutex::Lock lock(lock_);
    downloader_ = &downloader;
    running_ = true;
}

void DownloadDialogController::onProgress(int received, int total) {
    ipc::Mutex::Lock lock(lock_);
    if (total <= 0) {
        return;
    }
    if (!stopwatch_) {
        // The first report only starts the clock.
        stopwatch_ = stopwatches_();
        return;
    }
    const double seconds = stopwatch_->elapsedMs() / 1000.0;
    // The first two seconds give no estimate worth showing.
    if (seconds > 2.0) {
        dialog_.setProgress(seconds, received * 100.0 / total);
    }
}

void DownloadDialogController::onFinished() {
    ipc::Mutex::Lock lock(lock_);
    running_ = false;
    dialog_.setDone();
}

bool DownloadDialogController::confirmCancel() {
    ipc::Mutex::Lock lock(lock_);
    if (downloader_ != nullptr) {
        downloader_->cancel();
    }
    return true;
}

bool DownloadDialogController::isRunning() {
    ipc::Mutex::Lock lock(lock_);
    return running_;
}

}  // namespace ui
