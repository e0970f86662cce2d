#include "net/installer_downloader.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/errors.h"
#include "base/locale.h"
#include "base/logger.h"
#include "base/sysinfo.h"
#include "ipc/thread_pool.h"
#include "net/http_connection.h"
#include "net/resilient_transfer.h"

struct InstallerDownloader::FileJob {
    std::string url;
    std::string path;
    FileRequest request;
    int status = Pending;
    int bytesDone = 0;
    int size = -1;
    int errorCode = 0;
    unsigned long errorDetail = 0;
};

std::string msiUrlResolver(const FileRequest& request, const InstallerConfigXml& config) {
    if (request.name.empty() || config.msiUrl.empty()) return {};
    return config.msiUrl + "/" + request.name;
}

std::string sponsorResolver(const FileRequest& request, const InstallerConfigXml& config) {
    if (request.name.empty() || config.sponsorInfo.empty()) return {};
    const std::string& options = config.onlineOptions;
    static const std::string key = "SPWEB=";
    std::size_t pos = 0;
    while ((pos = options.find(key, pos)) != std::string::npos) {
        if (pos == 0 || options[pos - 1] == ' ' || options[pos - 1] == '\t') break;
        ++pos;
    }
    if (pos == std::string::npos) return {};
    const std::size_t start = pos + key.size();
    const std::size_t end = std::min(options.find_first_of(" \t", start), options.size());
    const std::string value = options.substr(start, end - start);
    return value.empty() ? std::string() : value + "/" + request.name;
}

std::string configLanguage(const Locale& locale) {
    return locale.aliasOrName();
}

InstallerDownloader::DownloadingError::DownloadingError(std::string url, std::string path, int status,
                                                        int errorCode, unsigned long errorDetail)
    : exception("failed to download file " + net::redactUrl(url)),
      url_(std::move(url)),
      path_(std::move(path)),
      status_(status),
      errorCode_(errorCode),
      errorDetail_(errorDetail) {}

const InstallerDownloader::FileResult& InstallerDownloader::Response::fileForPath(const std::string& path) const {
    for (const auto& f : files) {
        if (f.path == path) return f;
    }
    KDS_THROW(std::runtime_error, "result for " + path + " not found");
}

// --- Actions: one request each, on a pool thread (the configuration on the
// download thread).

class InstallerDownloader::BaseAction : public ipc::Runnable, public HttpConnection::ProgressListener {
public:
    BaseAction(InstallerDownloader& owner, FileJob& job) : owner_(owner), job_(job) {}

    void run() override {
        try {
            owner_.checkJob(job_);
            HttpConnection::Request request;
            request.url = job_.url;
            request.allowHttp = true;
            request.listener = this;
            request.abortCheck = [this] { owner_.checkJob(job_); };
            perform(request);
        } catch (const CancelledError&) {
        } catch (const HttpConnection::http_error& e) {
            KDS_LOG_CAUGHT(e);
            owner_.setJobStatus(job_, Failed, e.code(), static_cast<unsigned long>(e.status()));
        } catch (const HttpConnection::network_error& e) {
            KDS_LOG_CAUGHT(e);
            owner_.setJobStatus(job_, Failed, e.code(), e.error());
        } catch (const HttpConnection::exception& e) {
            KDS_LOG_CAUGHT(e);
            owner_.setJobStatus(job_, Failed, e.code(), 0);
        } catch (const std::exception& e) {
            KDS_LOG_CAUGHT(e);
            owner_.setJobStatus(job_, Failed, 0, 0);
        } catch (...) {
            KDS_LOG_UNKNOWN_CAUGHT();
            owner_.setJobStatus(job_, Failed, 0, 0);
        }
    }

    void onProgress(int bytesSoFar, int totalBytes) override { owner_.reportProgress(job_, bytesSoFar, totalBytes); }

protected:
    virtual void perform(HttpConnection::Request& request) = 0;

    net::BackoffWait backoff() {
        return [this](long delayMs) { owner_.waitBeforeRetry(job_, delayMs); };
    }

    InstallerDownloader& owner_;
    FileJob& job_;
};

class InstallerDownloader::ConfigLoader : public BaseAction {
public:
    using BaseAction::BaseAction;

protected:
    void perform(HttpConnection::Request& request) override {
        // The configuration comes over https only and reports no progress.
        request.allowHttp = false;
        request.listener = nullptr;
        std::string text;
        net::withRetries(
            request.url, [&] { text = HttpConnection::connect(request, true).saveToBuffer(); }, backoff());
        owner_.notifyConfigDownloaded(text);
        owner_.setJobStatus(job_, Completed, 0, 0);
    }
};

class InstallerDownloader::FileSizeDetector : public BaseAction {
public:
    using BaseAction::BaseAction;

protected:
    void perform(HttpConnection::Request& request) override {
        request.method = HttpConnection::HEAD;
        net::withRetries(request.url, [&] { HttpConnection::connect(request, true); }, backoff());
    }
};

class InstallerDownloader::FileDownloader : public BaseAction {
public:
    using BaseAction::BaseAction;

protected:
    void perform(HttpConnection::Request& request) override {
        request.method = HttpConnection::GET;
        net::downloadToFile(request, job_.path, backoff());
        owner_.setJobStatus(job_, Completed, 0, 0);
    }
};

// --- The downloader.

InstallerDownloader::InstallerDownloader(std::string configUrl, const Locale& locale,
                                         ProgressCallback* progressCallback)
    : InstallerDownloader(std::move(configUrl), locale, progressCallback, Options{}) {}

InstallerDownloader::InstallerDownloader(std::string configUrl, const Locale& locale,
                                         ProgressCallback* progressCallback, Options options)
    : configUrl_(std::move(configUrl)),
      language_(configLanguage(locale)),
      progressCallback_(progressCallback),
      options_(options) {
    // The configuration job exists before anyone can call downloadFiles or
    // cancel, so both see it whatever the download thread is doing.
    auto job = std::make_unique<FileJob>();
    job->request.vital = true;
    job->request.size = 0;
    job->size = 0;
    job->url = configUrl_;
    jobs_.push_back(std::move(job));
    HttpConnection::globalInit();
    if (progressCallback_ != nullptr) progressCallback_->onStart(*this);
    thread_ = ipc::Thread::start(this, false);
}

InstallerDownloader::~InstallerDownloader() {
    try {
        cancel();
        thread_.join();
    }
    KDS_CATCH_ALL_AND_LOG
}

void InstallerDownloader::setCleanupList(CleanupList* list) {
    ipc::Mutex::Lock lock(cond_);
    cleanupList_ = list;
}

void InstallerDownloader::downloadFiles(const std::vector<FileRequest>& requests) {
    ipc::Mutex::Lock lock(cond_);
    if (jobs_.size() >= 2) KDS_THROW(std::logic_error, "request has already been finalized");
    for (const auto& request : requests) {
        auto job = std::make_unique<FileJob>();
        job->path = request.path;
        job->request = request;
        job->size = request.size;
        if (cancelled_) job->status = Cancelled;
        jobs_.push_back(std::move(job));
    }
    cond_.notify(false);
}

void InstallerDownloader::cancel() {
    ipc::Mutex::Lock lock(cond_);
    KDS_INFO("Cancelled by user");
    cancelled_ = true;
    for (auto& job : jobs_) job->status = Cancelled;
    cond_.notify(false);
}

bool InstallerDownloader::isBusy() {
    ipc::Mutex::Lock lock(cond_);
    return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->status == Pending; });
}

void InstallerDownloader::checkForCancellation() {
    ipc::Mutex::Lock lock(cond_);
    if (cancelled_) throw CancelledError();
    for (const auto& job : jobs_) {
        if (job->status == Cancelled || (job->status == Failed && job->request.vital)) throw CancelledError();
    }
}

void InstallerDownloader::checkJob(const FileJob& job) {
    ipc::Mutex::Lock lock(cond_);
    if (cancelled_ || job.status == Failed || job.status == Cancelled) throw CancelledError();
}

void InstallerDownloader::waitBeforeRetry(const FileJob& job, long delayMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    ipc::Mutex::Lock lock(cond_);
    for (;;) {
        // Woken by cancel() and by a vital failure elsewhere.
        if (cancelled_ || job.status == Failed || job.status == Cancelled) throw CancelledError();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        try {
            cond_.wait(lock, static_cast<unsigned>(std::min<long long>(left.count(), 60000)));
        } catch (const ipc::TimeoutExpiredError&) {
        }
    }
}

void InstallerDownloader::setJobStatus(FileJob& job, int status, int errorCode, unsigned long errorDetail) {
    ipc::Mutex::Lock lock(cond_);
    job.status = status;
    job.errorCode = errorCode;
    job.errorDetail = errorDetail;
    if (status == Failed) {
        if (job.request.vital) {
            for (auto& other : jobs_) {
                if (other.get() != &job && other->status == Pending) other->status = Cancelled;
            }
        } else {
            KDS_INFO("non-vital job failed (" << net::redactUrl(job.url) << "), continue...");
        }
    } else if (status == Completed && cleanupList_ != nullptr && !job.path.empty()) {
        cleanupList_->add(job.path);
    }
    cond_.notify(false);
}

void InstallerDownloader::notifyConfigDownloaded(const std::string& text) {
    try {
        auto parsed = std::make_unique<InstallerConfigXml>(text, language_);
        ipc::Mutex::Lock lock(cond_);
        config_ = std::move(parsed);
    }
    KDS_CATCH_ALL_AND_LOG
}

void InstallerDownloader::reportProgress(FileJob& job, int bytesSoFar, int totalBytes) {
    ipc::Mutex::Lock lock(cond_);
    if (cancelled_ || job.status == Failed || job.status == Cancelled) throw CancelledError();
    job.bytesDone = bytesSoFar;
    job.size = totalBytes;
    if (progressCallback_ == nullptr) return;
    long long sum = 0;
    long long total = 0;
    for (const auto& j : jobs_) {
        if (j->status == Failed) continue;
        sum += j->bytesDone;
        if (total >= 0) total = j->size < 0 ? -1 : total + j->size;
    }
    const int shownSum = static_cast<int>(std::min<long long>(sum, INT_MAX));
    const int shownTotal = static_cast<int>(std::min<long long>(total, INT_MAX));
    ipc::Mutex::Unlock unlock(lock);
    progressCallback_->onProgress(shownSum, shownTotal);
}

void InstallerDownloader::setRoomCheck(std::function<bool(std::uint64_t bytes)> hasRoomFor) {
    ipc::Mutex::Lock lock(cond_);
    hasRoomFor_ = std::move(hasRoomFor);
}

void InstallerDownloader::failPendingJobs() {
    ipc::Mutex::Lock lock(cond_);
    for (auto& job : jobs_) {
        if (job->status == Pending) job->status = Failed;
    }
    cond_.notify(false);
}

void InstallerDownloader::run() {
    try {
        FileJob* configJob = nullptr;
        {
            ipc::Mutex::Lock lock(cond_);
            configJob = jobs_.front().get();
        }
        ConfigLoader(*this, *configJob).run();
        {
            ipc::Mutex::Lock lock(cond_);
            if (!config_) throw CancelledError();
        }
        for (;;) {
            checkForCancellation();
            ipc::Mutex::Lock lock(cond_);
            if (jobs_.size() >= 2) break;
            cond_.wait(lock);
        }
        {
            ipc::Mutex::Lock lock(cond_);
            for (auto& job : jobs_) {
                if (job->status == Pending && job.get() != configJob) {
                    job->url = job->request.urlResolver ? job->request.urlResolver(job->request, *config_)
                                                        : std::string();
                }
            }
        }
        const unsigned processors =
            options_.processorCount != 0 ? options_.processorCount : SysInfo::getProcessorInfo();
        const unsigned maxThreads = processors > 1 ? processors - 1 : 1;
        ipc::ThreadPool pool(maxThreads);
        std::function<bool(std::uint64_t)> hasRoomFor;
        {
            ipc::Mutex::Lock lock(cond_);
            hasRoomFor = hasRoomFor_;
        }
        if (progressCallback_ != nullptr || hasRoomFor) {
            {
                ipc::Mutex::Lock lock(cond_);
                for (auto& job : jobs_) {
                    if (job->status == Pending && job->size < 0) {
                        pool.addJob(std::make_unique<FileSizeDetector>(*this, *job));
                    }
                }
            }
            pool.waitForIdle();
        }
        checkForCancellation();
        bool room = true;
        if (hasRoomFor) {
            std::uint64_t total = 0;
            {
                ipc::Mutex::Lock lock(cond_);
                for (const auto& job : jobs_) {
                    if (job->status == Pending && job.get() != configJob && job->size > 0) {
                        total += static_cast<std::uint64_t>(job->size);
                    }
                }
            }
            room = hasRoomFor(total);
            if (!room) {
                KDS_ERROR("No room for the " << total << " bytes to download");
                {
                    ipc::Mutex::Lock lock(cond_);
                    noRoomFor_ = total;
                }
                failPendingJobs();
            }
        }
        if (room) {
            ipc::Mutex::Lock lock(cond_);
            for (auto& job : jobs_) {
                if (job->status == Pending) pool.addJob(std::make_unique<FileDownloader>(*this, *job));
            }
        }
        pool.waitForIdle();
    } catch (const CancelledError&) {
    } catch (const std::exception& e) {
        // Whatever went wrong, no file that was not fetched may look fetched.
        KDS_LOG_CAUGHT(e);
        failPendingJobs();
    } catch (...) {
        KDS_LOG_UNKNOWN_CAUGHT();
        failPendingJobs();
    }
    KDS_TRACE("Downloading finished");
    if (progressCallback_ != nullptr) {
        try {
            progressCallback_->onFinished();
        }
        KDS_CATCH_ALL_AND_LOG
    }
}

InstallerDownloader::Response InstallerDownloader::waitForCompletion() {
    thread_.join();
    ipc::Mutex::Lock lock(cond_);
    if (noRoomFor_) KDS_THROW(NoRoomError, NoRoomError(*noRoomFor_));
    Response response;
    bool cancelled = false;
    const FileJob* unfinished = nullptr;
    for (const auto& job : jobs_) {
        if (job->status == Failed && job->request.vital) {
            KDS_THROW(DownloadingError,
                      DownloadingError(job->url, job->path, job->status, job->errorCode, job->errorDetail));
        }
        if (job->status == Cancelled) cancelled = true;
        // A job the download never finished was not downloaded.
        if (job->status == Pending && unfinished == nullptr && job->request.vital) unfinished = job.get();
        response.files.push_back({job->url, job->path, job->status == Pending ? int(Failed) : job->status});
    }
    if (cancelled || cancelled_) KDS_THROW(CancelledError, CancelledError());
    if (!config_) KDS_THROW(ConfigParsingError, ConfigParsingError());
    if (unfinished != nullptr) {
        KDS_THROW(DownloadingError, DownloadingError(unfinished->url, unfinished->path, Failed, 0, 0));
    }
    response.config = *config_;
    return response;
}
