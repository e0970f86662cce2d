#pragma once
// The download window (progress bar, time-left estimate, product lines and
// a link to the vendor's site), its controller that the downloader reports
// to, and the small error dialog offering Retry after a failed connection.
// Neither dialog knows the toolkit: each is shown through a host interface
// (the GTK one in gtk_download_dialog.h, a scripted one in tests). The
// estimate never goes negative: shares past 100 % count as 100 %. Links
// leave only for http(s) addresses, through the installed BrowserLauncher.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/conditional.h"
#include "ipc/mutex.h"
#include "net/installer_downloader.h"
#include "ui/dialog.h"

namespace ui {

// Modal results of both dialogs.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// The vendor's site as the download window names and links it (build
// settings KOVA_VENDOR_SITE_NAME and KOVA_VENDOR_SITE_URL).
std::string vendorSiteName();
std::string vendorSiteUrl();

// The texts of the download window in one language; English for a language
// the program does not have. `visitUs` marks its link part with <l>...</l>.
struct DownloadWindowTexts {
    std::string caption;
    std::string heading;
    std::string productLine1;
    std::string productLine2;
    std::string visitUs;
};
DownloadWindowTexts downloadWindowTexts(std::string_view locale);

struct ErrorHelpTexts {
    std::string caption;
    std::string retry;  // "&" marks the access key
    std::string cancel;
};
ErrorHelpTexts errorHelpTexts(std::string_view locale);

// The languages both dialogs are translated into ("en", "de", ..., "zh_TW").
std::vector<std::string> downloadWindowLanguages();

// The visitUs text split at its link marks; false when a mark is missing.
struct LinkText {
    std::string before;
    std::string link;
    std::string after;
};
bool splitLinkText(std::string_view text, LinkText* out);

// The time-left text (strings 2007-2010) for a share `percent` (clamped to
// 0-100) reached after `elapsedSeconds`; empty at or below 0.1 %. Throws
// std::runtime_error when the language's format does not fit its values.
std::string timeLeftText(double elapsedSeconds, double percent, std::string_view locale);

// Position of the progress bar (0-1000) for a share.
int progressBarPosition(double percent);

class CDownloadDialog {
public:
    // The window speaks the language of the thread that creates it.
    CDownloadDialog();
    CDownloadDialog(const CDownloadDialog&) = delete;
    CDownloadDialog& operator=(const CDownloadDialog&) = delete;

    // Null or the controller; set before doModal.
    void setCancelHandler(Dialog::CancelHandler* handler) { cancelHandler_ = handler; }

    // Any thread.
    void setProgress(double elapsedSeconds, double percent);
    void setDone();
    bool isDone();
    double percent();
    double elapsedSeconds();

    // Shows the window through the installed host until the download has
    // finished (kIdOk) or the user cancelled (kIdCancel). Without a host it
    // waits for the end of the download and answers kIdOk.
    int doModal();

    // The window without a window: waits for the end of the download.
    int waitUntilDone();

    // --- For hosts, on the UI thread.
    const std::string& language() const { return language_; }
    // What a timer tick shows: the bar and the text move only past 0.1 %.
    struct Tick {
        bool done = false;
        bool moved = false;
        int barPosition = 0;
        std::string timeLeft;
    };
    Tick tick();
    // The Cancel button, Esc or the close box: true closes the window.
    bool cancelPressed();
    // Called (under the dialog's lock) whenever the window should look at
    // its state at once; null while no window is open.
    void setWaker(std::function<void()> waker);
    // The link of the window was activated.
    bool openSite();

private:
    std::string language_;
    Dialog::CancelHandler* cancelHandler_ = nullptr;
    ipc::Conditional lock_;
    bool done_ = false;
    double elapsedSeconds_ = 0;
    double percent_ = 0;
    std::function<void()> waker_;
};

class DownloadWindowHost {
public:
    virtual ~DownloadWindowHost() = default;
    // Runs the window modally; kIdOk or kIdCancel.
    virtual int run(CDownloadDialog& dialog) = 0;
};
// Installs the process's host (null: none). The caller keeps it alive.
void setDownloadWindowHost(DownloadWindowHost* host) noexcept;

class CErrorHelpDialog {
public:
    // The dialog speaks the language of the thread that creates it.
    explicit CErrorHelpDialog(unsigned messageId);

    // Through the installed host: kIdOk for Retry, kIdCancel for Cancel.
    // Without a host nobody can retry: kIdCancel.
    int doModal();

    unsigned messageId() const { return messageId_; }
    const std::string& language() const { return language_; }
    // The message (at most 256 characters) and the help address (string
    // 2034) in the dialog's language.
    std::string message() const;
    std::string helpAddress() const;
    // The help link was clicked; the dialog stays open.
    bool openHelp();

private:
    unsigned messageId_;
    std::string language_;
};

class ErrorHelpHost {
public:
    virtual ~ErrorHelpHost() = default;
    virtual int run(CErrorHelpDialog& dialog) = 0;
};
void setErrorHelpHost(ErrorHelpHost* host) noexcept;

// Records the error dialogs asked for and answers from a script (then
// kIdCancel).
class RecordingErrorHelpHost : public ErrorHelpHost {
public:
    int run(CErrorHelpDialog& dialog) override;
    void answerNext(int result);
    std::vector<unsigned> shown() const;

private:
    mutable std::mutex mutex_;
    std::vector<unsigned> shown_;
    std::vector<int> answers_;
};

// The downloader's progress callback and the window's cancel handler. The
// dialog must outlive the downloader the controller is given to.
class DownloadDialogController : public InstallerDownloader::ProgressCallback, public Dialog::CancelHandler {
public:
    // A running millisecond count; the default reads HighResolutionTimer.
    class Stopwatch {
    public:
        virtual ~Stopwatch() = default;
        virtual std::uint32_t elapsedMs() = 0;
    };
    using StopwatchFactory = std::function<std::unique_ptr<Stopwatch>()>;

    explicit DownloadDialogController(CDownloadDialog& dialog, StopwatchFactory stopwatches = {});

    void onStart(InstallerDownloader& downloader) override;
    void onProgress(int received, int total) override;
    void onFinished() override;
    bool confirmCancel() override;

    bool isRunning();

private:
    InstallerDownloader* downloader_ = nullptr;
    CDownloadDialog& dialog_;
    ipc::Mutex lock_;
    StopwatchFactory stopwatches_;
    std::unique_ptr<Stopwatch> stopwatch_;
    bool running_ = false;
};

}  // namespace ui
