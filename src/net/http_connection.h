#pragma once
// The installer's HTTP client: one blocking request per connect(), HTTP/1.1
// over libcurl, TLS always verified against the machine's trust roots, names
// looked up in the machine's hosts file first (redirect targets on any port
// too). A redirect from https down to http is refused whatever the request
// allows. The body is pulled by the caller, in memory (at most 1 MiB) or
// streamed into a file, whole or from an offset on (a Range request, whose
// 206 answer the caller checks). Nothing is retried here.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Header query levels, with the numbers the Windows HTTP API gives them.
namespace http_query {
inline constexpr unsigned long ContentType = 1;
inline constexpr unsigned long ContentLength = 5;
inline constexpr unsigned long StatusCode = 19;
inline constexpr unsigned long StatusText = 20;
inline constexpr unsigned long RawHeadersCrlf = 22;
inline constexpr unsigned long Location = 33;
inline constexpr unsigned long Custom = 65535;
inline constexpr unsigned long FlagNumber = 0x20000000;
}  // namespace http_query

// Error numbers a network_error carries, as the Windows internet API numbers them.
namespace inet_error {
inline constexpr unsigned long Timeout = 12002;
inline constexpr unsigned long InternalError = 12004;
inline constexpr unsigned long InvalidUrl = 12005;
inline constexpr unsigned long NameNotResolved = 12007;
inline constexpr unsigned long OperationCancelled = 12017;
inline constexpr unsigned long CannotConnect = 12029;
inline constexpr unsigned long ConnectionAborted = 12030;
inline constexpr unsigned long ConnectionReset = 12031;
inline constexpr unsigned long SecureFailure = 12175;
inline constexpr unsigned long InvalidCa = 12045;
inline constexpr unsigned long CertNameInvalid = 12038;
inline constexpr unsigned long CertDateInvalid = 12037;
inline constexpr unsigned long RedirectFailed = 12156;
inline constexpr unsigned long InvalidServerResponse = 12152;
inline constexpr unsigned long HeaderNotFound = 12150;

// "The operation timed out", ... ; "No description available" otherwise.
std::string description(unsigned long error);
}  // namespace inet_error

class HttpConnection {
public:
    enum Method { GET = 0, POST = 1, HEAD = 2 };

    class ProgressListener {
    public:
        virtual ~ProgressListener() = default;
        // totalBytes is -1 when the server sent no Content-Length. May throw
        // to abandon the transfer.
        virtual void onProgress(int bytesSoFar, int totalBytes) = 0;
    };

    struct Request {
        std::string url;
        bool allowHttp = false;
        int method = GET;
        std::string userAgent = defaultUserAgent();
        std::string body;
        ProgressListener* listener = nullptr;
        // Called at least every 100 ms while the request waits for the
        // network; throwing abandons the request with that exception. This is
        // what lets a caller cancel a transfer that a server has stalled.
        std::function<void()> abortCheck;
        // From this byte offset on ("Range: bytes=N-"); -1: the whole body.
        // With it, checkStatus also lets a 206 answer through.
        std::int64_t rangeFrom = -1;
    };

    class exception : public std::runtime_error {
    public:
        exception(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
        int code() const noexcept { return code_; }

    private:
        int code_;
    };

    class network_error : public exception {
    public:
        // The message is `what` + ": " + the error number's description.
        network_error(const std::string& what, int code, unsigned long error);
        unsigned long error() const noexcept { return error_; }

    private:
        unsigned long error_;
    };

    class http_error : public exception {
    public:
        explicit http_error(int status);
        int status() const noexcept { return status_; }

    private:
        int status_;
    };

    class export_compliance_error : public http_error {
    public:
        using http_error::http_error;
    };

    class content_is_too_big : public exception {
    public:
        // size < 0: unknown.
        explicit content_is_too_big(std::int64_t size);
    };

    static constexpr std::size_t kMaxBufferSize = 1048576;

    class Response {
    public:
        Response(Response&&) noexcept;
        Response& operator=(Response&&) noexcept;
        ~Response();

        int status() const;
        // The announced body length; -1 when the server sent none.
        std::int64_t contentLength() const;

        // Copies the header's value into `buffer` (sized to it). `name` is
        // used with http_query::Custom. With http_query::FlagNumber the
        // buffer holds the value as a 4-byte integer.
        bool getHeaderValue(std::vector<char>& buffer, const char* name, unsigned long infoLevel);
        int getIntHeaderValue(unsigned long infoLevel);
        std::string getHeaderText(unsigned long infoLevel, const std::string& fallback = {});
        std::string getCustomHeaderText(const std::string& name, const std::string& fallback = {});

        // The next body bytes; 0 at the end.
        std::size_t readContent(void* buffer, std::size_t size);
        void saveToBuffer(std::vector<char>& out);
        std::string saveToBuffer();
        // Streams the body into `path` (a Windows path of the machine, or a
        // host path starting with '/'), replacing it only when the whole body
        // arrived; on failure nothing is left behind.
        void saveToFile(const std::string& path);

        struct Impl;

    private:
        friend class HttpConnection;
        explicit Response(std::unique_ptr<Impl> impl);
        std::unique_ptr<Impl> impl_;
    };

    // Sends the request and returns once the final response's status line
    // and headers are in. With checkStatus any status but 200 throws.
    static Response connect(const Request& request, bool checkStatus);

    // Once per process before threads start (also done on first connect).
    static void globalInit();

    static const std::string& defaultUserAgent();
    // Call before threads start.
    static void setDefaultUserAgent(std::string agent);

    // Process-wide connection settings, the stand-in for the system's
    // internet options. Set them before threads start.
    struct Settings {
        long connectTimeoutSeconds;
        long lowSpeedTimeSeconds;
        // "host:port" of an HTTP proxy; empty means the environment's.
        std::string proxy;
    };
    static Settings settings();
    static void setSettings(Settings settings);

    // Credentials for the proxy, held in memory only: sent to the proxy
    // (Basic or Digest, as it asks), never to a server, never logged. They
    // take the place of any a proxy address of the environment carries.
    // An empty user clears them; any thread.
    static void setProxyCredentials(const std::string& user, const std::string& password);
    static void clearProxyCredentials() { setProxyCredentials({}, {}); }
    static bool hasProxyCredentials();
};

namespace net {
// The address with any user name and password replaced by "***", for
// logs and messages.
std::string redactUrl(const std::string& url);
// A message with the user information of any address in it ("user:pass@"
// before a host, with or without a scheme) replaced by "***".
std::string redactText(const std::string& text);
// The scheme and host of an absolute address, lower case, as the transfer
// itself reads them; false when the address is not one.
bool urlSchemeAndHost(const std::string& url, std::string* scheme, std::string* host);
}  // namespace net
