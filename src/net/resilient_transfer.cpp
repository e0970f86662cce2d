#include "net/resilient_transfer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "net/hash_sha256.h"

namespace net {

namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kMaxAttempts = 100;

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
RetrySettings& settingsStore() {
    static RetrySettings s;
    return s;
}

int clampInt(std::int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// "bytes A-B/T"; false when it is not of that form.
bool parseContentRange(const std::string& value, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
    if (!value.starts_with("bytes ")) return false;
    const char* p = value.c_str() + 6;
    char* end = nullptr;
    first = std::strtoll(p, &end, 10);
    if (end == p || *end != '-') return false;
    p = end + 1;
    last = std::strtoll(p, &end, 10);
    if (end == p || *end != '/') return false;
    p = end + 1;
    total = std::strtoll(p, &end, 10);
    return end != p && *end == '\0' && first >= 0 && last >= first && total > last;
}

// What proves a second answer is the same file as the first.
struct Validator {
    std::string etag;
    std::string lastModified;
    bool usable() const { return !etag.empty() || !lastModified.empty(); }
    static Validator of(HttpConnection::Response& response) {
        Validator v;
        const std::string etag = response.getCustomHeaderText("ETag");
        // A weak tag does not promise the same bytes.
        if (!etag.empty() && !etag.starts_with("W/")) v.etag = etag;
        v.lastModified = response.getCustomHeaderText("Last-Modified");
        return v;
    }
    bool sameAs(const Validator& other) const {
        if (!etag.empty()) return etag == other.etag;
        return !lastModified.empty() && lastModified == other.lastModified;
    }
};

// One download's temporary file and what is known about the data in it.
class ResumableFile {
public:
    ResumableFile(const HttpConnection::Request& request, const std::string& path)
        : request_(request), path_(path), shownUrl_(redactUrl(request.url)) {
        const auto slash = path.find_last_of("\\/");
        const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
        if (!dir.empty()) FileUtils::createDirectory(dir);
        // Created exclusively, so it never reuses a file that is there already.
        temp_ = FileUtils::createTempFile("kds", ".tmp", dir);
        hostTemp_ = hostFilePath(temp_);
        open();
    }
    ~ResumableFile() {
        if (file_ != nullptr) std::fclose(file_);
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove(hostTemp_, ignored);
        }
    }
    ResumableFile(const ResumableFile&) = delete;
    ResumableFile& operator=(const ResumableFile&) = delete;

    void attempt() {
        HttpConnection::Request request = request_;
        request.method = HttpConnection::GET;
        // Progress is reported here, counted from the start of the file.
        request.listener = nullptr;
        std::optional<HttpConnection::Response> response;
        if (written_ > 0 && validator_.usable()) {
            KDS_INFO("resuming download of " << shownUrl_ << " at byte " << written_);
            request.rangeFrom = written_;
            try {
                response.emplace(HttpConnection::connect(request, true));
            } catch (const HttpConnection::http_error& e) {
                if (e.status() != 416) throw;
                KDS_INFO("range refused by " << shownUrl_ << ", starting over");
            }
            if (response && response->status() == 206 && !continues(*response)) {
                KDS_INFO("different file at " << shownUrl_ << ", starting over");
                response.reset();
            }
            if (response && response->status() == 200) {
                KDS_INFO("whole file sent again by " << shownUrl_ << ", starting over");
            }
            request.rangeFrom = -1;
        }
        if (!response) response.emplace(HttpConnection::connect(request, true));
        if (response->status() == 206) {
            KDS_INFO("download of " << shownUrl_ << " resumed at byte " << written_);
        } else {
            if (written_ > 0) restart();
            validator_ = Validator::of(*response);
            total_ = response->contentLength();
        }
        receive(*response);
    }

    void finish() {
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (closed != 0) fail(reinterpret_cast<const void*>(&::fclose));
        FileUtils::moveFile(temp_, path_, MOVEFILE_REPLACE_EXISTING);
        kept_ = true;
    }

private:
    void open() {
        file_ = std::fopen(hostTemp_.c_str(), "wb");
        if (file_ == nullptr) fail(reinterpret_cast<const void*>(&::fopen));
    }

    void restart() {
        std::fclose(file_);
        file_ = nullptr;
        written_ = 0;
        open();
    }

    [[noreturn]] void fail(const void* function) {
        KDS_THROW(SysError, SysError("Cannot write " + path_, lastSystemError(), "System error", function));
    }

    // A 206 goes on with the data in hand only when it starts where that
    // stops, ends where the file does, and comes from the same file.
    bool continues(HttpConnection::Response& response) const {
        std::int64_t first = 0, last = 0, total = 0;
        if (!parseContentRange(response.getCustomHeaderText("Content-Range"), first, last, total)) return false;
        const std::int64_t length = response.contentLength();
        return first == written_ && last == total - 1 && (total_ < 0 || total == total_) &&
               (length < 0 || length == last - first + 1) && validator_.sameAs(Validator::of(response));
    }

    void receive(HttpConnection::Response& response) {
        const std::int64_t length = response.contentLength();
        const int total = length < 0 ? -1 : clampInt(written_ + length);
        HttpConnection::ProgressListener* listener = request_.listener;
        if (listener != nullptr) listener->onProgress(clampInt(written_), total);
        std::vector<char> chunk(kChunk);
        for (;;) {
            const std::size_t got = response.readContent(chunk.data(), chunk.size());
            if (got == 0) break;
            if (std::fwrite(chunk.data(), 1, got, file_) != got) fail(reinterpret_cast<const void*>(&::fwrite));
            written_ += static_cast<std::int64_t>(got);
            if (listener != nullptr) listener->onProgress(clampInt(written_), total);
        }
    }

    HttpConnection::Request request_;
    std::string path_;
    std::string shownUrl_;
    std::string temp_;
    std::filesystem::path hostTemp_;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
    std::int64_t written_ = 0;
    std::int64_t total_ = -1;
    Validator validator_;
};

}  // namespace

RetrySettings retrySettings() {
    std::lock_guard lock(settingsMutex());
    return settingsStore();
}

void setRetrySettings(RetrySettings settings) {
    std::lock_guard lock(settingsMutex());
    settingsStore() = settings;
}

bool isTransientFailure(const std::exception& e) {
    if (const auto* http = dynamic_cast<const HttpConnection::http_error*>(&e)) {
        return http->status() >= 500 && http->status() <= 599;
    }
    if (const auto* network = dynamic_cast<const HttpConnection::network_error*>(&e)) {
        switch (network->error()) {
        case inet_error::Timeout:
        case inet_error::NameNotResolved:
        case inet_error::CannotConnect:
        case inet_error::ConnectionAborted:
        case inet_error::ConnectionReset: return true;
        default: return false;
        }
    }
    return false;
}

long backoffDelayMs(int retry, const RetrySettings& settings, std::uint64_t random) {
    const long first = std::max(0L, settings.firstDelayMs);
    const long most = std::max(first, settings.maxDelayMs);
    long delay = first;
    for (int i = 1; i < retry && delay < most; ++i) delay = delay > most / 2 ? most : delay * 2;
    delay = std::min(delay, most);
    const long half = delay / 2;
    return half + static_cast<long>(random % static_cast<std::uint64_t>(delay - half + 1));
}

void withRetries(const std::string& url, const std::function<void()>& attempt, const BackoffWait& wait) {
    const RetrySettings settings = retrySettings();
    const int attempts = std::clamp(settings.attempts, 1, kMaxAttempts);
    std::mt19937_64 random(std::random_device{}());
    for (int n = 1;; ++n) {
        try {
            attempt();
            return;
        } catch (const HttpConnection::exception& e) {
            if (n >= attempts || !isTransientFailure(e)) throw;
            const long delay = backoffDelayMs(n, settings, random());
            KDS_WARNING("attempt " << n << " of " << attempts << " at " << redactUrl(url) << " failed ("
                                   << e.what() << "), retrying in " << delay << " ms");
            if (wait) wait(delay);
        }
    }
}

void downloadToFile(const HttpConnection::Request& request, const std::string& path, const BackoffWait& wait) {
    ResumableFile file(request, path);
    withRetries(request.url, [&] { file.attempt(); }, wait);
    file.finish();
}

}  // namespace net
