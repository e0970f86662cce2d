#pragma once
// The vendor's web site for tests and demos: a TLS (or plain) HTTP/1.1
// server on 127.0.0.1 serving a folder and in-memory files, recording every
// request and injecting faults on request. One request per connection.
// A file of the folder may carry extra headers, named in the folder's
// ".headers" file, one per line: "/PATH NAME: VALUE" ('#' starts a comment
// line). A line that is not of that form, or a value holding a control
// character, is ignored.
// Files are served with a validator (ETag, and Last-Modified for files of
// the folder) and answer a single "Range: bytes=A-[B]" with 206 and
// Content-Range, or 416 when it lies beyond the end.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vendor {

inline constexpr char kHeadersFile[] = ".headers";

// The extra headers ".headers" in `root` gives for `path`, in file order.
std::vector<std::pair<std::string, std::string>> extraHeaders(const std::filesystem::path& root,
                                                              const std::string& path);

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of a header (case-insensitive name); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct Fault {
    std::string method;          // applies to this method only; empty: all
    int status = 0;              // answer with this status instead of the file
    std::string reason;          // its reason phrase; empty: the usual one
    std::string body;            // body sent with `status`
    std::string location;        // redirect: Location (status 302 when 0)
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    bool omitContentLength = false;
    std::int64_t declaredLength = -1;  // announce this length instead
    std::int64_t truncateAfter = -1;   // send this many body bytes, then close (reset: abort)
    bool stall = false;                // read the request, then send nothing
    bool stallAfterHeaders = false;    // send the headers, then nothing
    bool reset = false;                // read the request, then reset the connection;
                                       // with truncateAfter, reset after those bytes
    bool hold = false;                 // answer only after releaseHeld()
    std::string raw;                   // send exactly these bytes as the answer, then close
    int times = 0;                     // applies to this many requests, then no more; 0: all
    int cutTimes = 0;                  // truncateAfter only for this many of them; 0: all
    bool ignoreRange = false;          // answer a Range request with 200 and the whole file
    bool changingValidator = false;    // a new ETag at every request, no Last-Modified
    bool noValidator = false;          // neither ETag nor Last-Modified
};

class VendorSite {
public:
    enum class Mode { Tls, Plain, Proxy407 };
    struct Options {
        std::filesystem::path root;  // may be empty: in-memory files only
        int port = 0;                // 0: any free port
        Mode mode = Mode::Tls;
        std::filesystem::path certFile = defaultCertFile();
        std::filesystem::path keyFile = defaultKeyFile();
        int maxConnections = 64;
        int stallSeconds = 120;      // a stall ends after this, or at stop()
        // Proxy mode: "user:password". A request carrying these as Basic
        // Proxy-Authorization is let through to 127.0.0.1 at the target's
        // port (CONNECT tunnels, plain requests forwarded); any other gets
        // 407 on a connection kept open. Empty: every request gets 407.
        std::string proxyCredentials;
    };

    explicit VendorSite(Options options);
    ~VendorSite();  // stops
    VendorSite(const VendorSite&) = delete;
    VendorSite& operator=(const VendorSite&) = delete;

    void start();  // throws std::runtime_error when it cannot listen
    void stop();

    int port() const noexcept { return port_; }
    // "https://host:port" (or http for the plain and proxy modes).
    std::string baseUrl(const std::string& host = "localhost") const;

    void addFile(const std::string& path, std::string content);
    void setFault(const std::string& path, Fault fault);
    void clearFault(const std::string& path);
    void clearFaults();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount(const std::string& method = {}, const std::string& path = {}) const;
    void clearRequests();
    int activeConnections() const;
    int peakConnections() const;
    int peakHeld() const;

    // Waits until `count` requests are held at once; false after `seconds`.
    bool waitForHeld(int count, int seconds = 30);
    // Lets every request held now go on; returns how many there were.
    int releaseHeld();
    // Waits until `count` requests have been recorded; false after `seconds`.
    bool waitForRequests(std::size_t count, int seconds = 30);

    static std::filesystem::path defaultCertFile();
    static std::filesystem::path defaultKeyFile();
    static std::filesystem::path caCertFile();
    // Where the certificates above live: the package's, else the build's.
    static std::filesystem::path certDir();
    // A certificate for the same names from the same CA that has expired.
    static std::filesystem::path expiredCertFile();
    static std::filesystem::path expiredKeyFile();
    // The host names the server certificate is made for, besides localhost.
    static std::vector<std::string> certifiedHostNames();

private:
    struct Connection;
    void acceptLoop();
    void serve(Connection& connection);
    void serveProxy(int fd);
    void relay(int client, int server);
    void reapFinished(bool all);

    Options options_;
    int listenFd_ = -1;
    int port_ = 0;
    void* sslCtx_ = nullptr;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool stopping_ = false;
    std::map<std::string, std::string> files_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, int> faultUses_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::unique_ptr<Connection>> connections_;
    int active_ = 0;
    int peak_ = 0;
    int held_ = 0;
    int peakHeld_ = 0;
    std::uint64_t releaseGeneration_ = 0;
};

}  // namespace vendor
