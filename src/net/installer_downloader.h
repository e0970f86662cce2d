#pragma once
// Fetches the remote installer configuration and then the installer's files
// in the background: the configuration first, on the downloader's own
// thread, then the files in parallel on a pool of max(processors - 1, 1)
// threads, with progress, cancellation and vital and non-vital files.
// Passing failures are retried and cut-short files resumed (see
// net/resilient_transfer.h); a cancel also ends the wait between attempts.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/deletion_list.h"
#include "ipc/conditional.h"
#include "ipc/thread.h"
#include "net/installer_config_xml.h"

class Locale;

struct FileRequest;
using UrlResolver = std::function<std::string(const FileRequest&, const InstallerConfigXml&)>;

// configuration msi-url + "/" + name, or empty.
std::string msiUrlResolver(const FileRequest& request, const InstallerConfigXml& config);
// The "SPWEB=" address of the on-line options + "/" + name, when the
// configuration has a sponsor digest; otherwise empty.
std::string sponsorResolver(const FileRequest& request, const InstallerConfigXml& config);

struct FileRequest {
    std::string name;
    std::string path;
    bool vital = true;
    UrlResolver urlResolver = msiUrlResolver;
    int size = -1;
};

// The language name a configuration block is chosen by: the locale's alias
// ("zh" for Simplified Chinese), else its short name.
std::string configLanguage(const Locale& locale);

class InstallerDownloader : private ipc::Runnable {
public:
    enum Status { Pending = 0, Failed = 1, Cancelled = 2, Completed = 3 };

    class ProgressCallback {
    public:
        virtual ~ProgressCallback() = default;
        virtual void onStart(InstallerDownloader&) {}
        // Called on the pool's threads, possibly at the same time; totalBytes
        // is -1 while any file's size is unknown.
        virtual void onProgress(int bytesDone, int totalBytes) = 0;
        // Once, on the download thread, when the download has ended.
        virtual void onFinished() = 0;
    };

    // The caller's list of files to delete at exit (a DeletionList);
    // completed files are added to it.
    using CleanupList = ::CleanupList;

    struct FileResult {
        std::string url;
        std::string path;
        int status = Pending;
    };

    class Response {
    public:
        InstallerConfigXml config;
        std::vector<FileResult> files;
        // Throws std::runtime_error "result for <path> not found".
        const FileResult& fileForPath(const std::string& path) const;
    };

    class exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class DownloadingError : public exception {
    public:
        DownloadingError(std::string url, std::string path, int status, int errorCode, unsigned long errorDetail);
        const std::string& url() const noexcept { return url_; }
        const std::string& path() const noexcept { return path_; }
        int status() const noexcept { return status_; }
        int errorCode() const noexcept { return errorCode_; }
        unsigned long errorDetail() const noexcept { return errorDetail_; }

    private:
        std::string url_;
        std::string path_;
        int status_;
        int errorCode_;
        unsigned long errorDetail_;
    };
    class CancelledError : public exception {
    public:
        CancelledError() : exception("cancelled by user") {}
    };
    class ConfigParsingError : public exception {
    public:
        ConfigParsingError() : exception("config parsing error") {}
    };

    // The drive cannot hold the files: found before any of them was fetched.
    class NoRoomError : public exception {
    public:
        explicit NoRoomError(std::uint64_t bytes)
            : exception("no room for " + std::to_string(bytes) + " bytes"), bytes_(bytes) {}
        std::uint64_t bytes() const noexcept { return bytes_; }

    private:
        std::uint64_t bytes_;
    };

    struct Options {
        // Logical processors to size the pool by; 0 reads the machine's.
        unsigned processorCount = 0;
    };

    // Starts at once: the configuration is fetched while the caller goes on.
    InstallerDownloader(std::string configUrl, const Locale& locale, ProgressCallback* progressCallback,
                        Options options);
    InstallerDownloader(std::string configUrl, const Locale& locale, ProgressCallback* progressCallback);
    // Cancels and waits for the download thread; never throws.
    ~InstallerDownloader() override;
    InstallerDownloader(const InstallerDownloader&) = delete;
    InstallerDownloader& operator=(const InstallerDownloader&) = delete;

    void setCleanupList(CleanupList* list);
    // Before downloadFiles: asked once the sizes of the files are known
    // (sizes the server does not announce count 0), before any file is
    // fetched; false ends the download with NoRoomError, nothing fetched.
    void setRoomCheck(std::function<bool(std::uint64_t bytes)> hasRoomFor);
    // Once; a second call throws std::logic_error "request has already been finalized".
    void downloadFiles(const std::vector<FileRequest>& requests);
    void cancel();
    bool isBusy();
    // Waits for the download to end; throws DownloadingError, CancelledError
    // or ConfigParsingError.
    Response waitForCompletion();

private:
    struct FileJob;
    class BaseAction;
    class ConfigLoader;
    class FileSizeDetector;
    class FileDownloader;

    void run() override;
    void checkForCancellation();  // under no lock
    void checkJob(const FileJob& job);
    // Throws CancelledError as soon as the job is cancelled or failed.
    void waitBeforeRetry(const FileJob& job, long delayMs);
    void setJobStatus(FileJob& job, int status, int errorCode, unsigned long errorDetail);
    void notifyConfigDownloaded(const std::string& text);
    void reportProgress(FileJob& job, int bytesSoFar, int totalBytes);
    void failPendingJobs();

    std::string configUrl_;
    std::string language_;
    ProgressCallback* progressCallback_;
    Options options_;
    ipc::Thread thread_;
    ipc::Conditional cond_;
    std::unique_ptr<InstallerConfigXml> config_;
    CleanupList* cleanupList_ = nullptr;
    std::vector<std::unique_ptr<FileJob>> jobs_;
    // A cancel stays a cancel, even when a transfer completes after it or
    // the file list comes later.
    bool cancelled_ = false;
    std::function<bool(std::uint64_t)> hasRoomFor_;
    // The files' total when the drive had no room for them.
    std::optional<std::uint64_t> noRoomFor_;
};
