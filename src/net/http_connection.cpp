#include "net/http_connection.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>

#include "base/errors.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "machine/machine.h"
#include "net/hash_sha256.h"
#include "net/hosts_file.h"
#include "net/net_settings.h"

namespace inet_error {
std::string description(unsigned long error) {
    switch (error) {
    case Timeout: return "The operation timed out";
    case InternalError: return "An internal error occurred in the Microsoft Internet extensions";
    case InvalidUrl: return "The URL is invalid";
    case NameNotResolved: return "The server name or address could not be resolved";
    case OperationCancelled: return "The operation was canceled";
    case CannotConnect: return "A connection with the server could not be established";
    case ConnectionAborted: return "The connection with the server was terminated abnormally";
    case ConnectionReset: return "The connection with the server was reset";
    case SecureFailure: return "A security error occurred";
    case InvalidCa: return "The certificate authority is invalid or incorrect";
    case CertNameInvalid: return "The host name in the certificate is invalid or does not match";
    case CertDateInvalid: return "The date in the certificate is invalid or has expired";
    case RedirectFailed: return "The redirection failed because either the scheme changed or all attempts made to redirect failed";
    case InvalidServerResponse: return "The server returned an invalid or unrecognized response";
    case HeaderNotFound: return "The requested header could not be located";
    default: return "No description available";
    }
}
}  // namespace inet_error

namespace {

constexpr int kCodeScheme = 701;
constexpr int kCodeCrackUrl = 702;
constexpr int kCodeOpen = 703;
constexpr int kCodeSend = 708;
constexpr int kCodeRead = 713;
constexpr int kCodeStatus = 716;
constexpr int kCodeHttp = 721;
constexpr int kCodeTooBig = 725;

constexpr std::size_t kMaxHeaderBytes = 65536;
constexpr std::size_t kMaxHeaderCount = 200;
constexpr std::size_t kMaxPendingBytes = 1048576;
constexpr std::size_t kMaxTrustFileSize = 4 * 1048576;
constexpr std::size_t kFileChunk = 65536;
constexpr long kMaxRedirects = 10;

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
HttpConnection::Settings& settingsStore() {
    static HttpConnection::Settings s{net::settings::kConnectTimeoutSeconds,
                                      net::settings::kLowSpeedTimeSeconds, {}};
    return s;
}
struct ProxyCredentialStore {
    std::mutex mutex;
    std::string user;
    std::string password;
};
ProxyCredentialStore& proxyCredentialStore() {
    static ProxyCredentialStore store;
    return store;
}
// Wiped, not just released: the heap block may be handed out again.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}
// Whether a proxy address, given or from the environment, carries a user.
bool proxyAddressHasUser(const std::string& given) {
    if (!given.empty()) return given.find('@') != std::string::npos;
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return std::strchr(value, '@') != nullptr;
    }
    return false;
}

// The proxy address the transfer would use for `scheme`, as given or from
// the environment; empty for none.
std::string proxyAddressFor(const std::string& given, const std::string& scheme) {
    if (!given.empty()) return given;
    static const std::vector<const char*> httpsNames{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    static const std::vector<const char*> httpNames{"http_proxy", "all_proxy", "ALL_PROXY"};
    for (const char* name : scheme == "https" ? httpsNames : httpNames) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// The transfer keeps copies of its own; none is made here.
void applyProxyCredentials(CURL* e, const std::string& givenProxy, const std::string& scheme) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    auto& store = proxyCredentialStore();
    std::lock_guard lock(store.mutex);
    if (store.user.empty()) return;
    // Credentials in the address would win over the given ones: the same
    // proxy is named without them.
    std::string address = proxyAddressFor(givenProxy, scheme);
    const std::size_t hostStart = address.find("://") == std::string::npos ? 0 : address.find("://") + 3;
    const std::size_t at = address.rfind('@', std::min(address.find('/', hostStart), address.size()));
    if (at != std::string::npos && at >= hostStart) {
        address.erase(hostStart, at + 1 - hostStart);
        curl_easy_setopt(e, CURLOPT_PROXY, address.c_str());
    }
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, store.user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, store.password.c_str());
}

std::string& userAgentStore() {
    static std::string agent = "kova_installer";
    return agent;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

unsigned long inetErrorFromCurl(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return inet_error::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return inet_error::NameNotResolved;
    case CURLE_COULDNT_CONNECT: return inet_error::CannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return inet_error::ConnectionReset;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return inet_error::ConnectionAborted;
    case CURLE_PEER_FAILED_VERIFICATION: return inet_error::InvalidCa;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return inet_error::SecureFailure;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: return inet_error::RedirectFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_WRITE_ERROR: return inet_error::InvalidServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return inet_error::OperationCancelled;
    default: return inet_error::InternalError;
    }
}

// Adds every certificate of the machine's trust store to the TLS context's
// store; the system bundle, when trusted, is already in it.
CURLcode addTrustRoots(CURL*, void* sslCtx, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    std::error_code ec;
    const auto dir = machine::Machine::current().trustStoreDir();
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() != ".pem" || !it->is_regular_file(ec)) continue;
        if (std::filesystem::file_size(path, ec) > kMaxTrustFileSize || ec) continue;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) continue;
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (infos == nullptr) {
            KDS_WARNING("no certificates in trust file " << path.filename().string());
            continue;
        }
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    return CURLE_OK;
}

struct UrlParts {
    std::string scheme;
    std::string host;
    long port = 0;
};

// Splits the address; false when it is not an absolute address.
bool crackUrl(const std::string& url, UrlParts& parts) {
    CURLU* u = curl_url();
    if (u == nullptr) return false;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        parts.scheme = lower(scheme);
        parts.host = lower(host);
        parts.port = port != nullptr ? std::strtol(port, nullptr, 10) : 0;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return ok && !parts.host.empty();
}

// Whether the transfer library would take a proxy from the environment.
bool environmentProxy() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

struct Header {
    std::string name;
    std::string value;
};

// Thrown at the operation's own place, not this helper's.
void throwNetwork(const char* what, int code, unsigned long error,
                  const SourceLocation& where = SourceLocation::caller()) {
    throw KdsError<HttpConnection::network_error>(HttpConnection::network_error(what, code, error),
                                                  where);
}

}  // namespace

HttpConnection::network_error::network_error(const std::string& what, int code, unsigned long error)
    : exception(what + ": " + inet_error::description(error), code), error_(error) {}

HttpConnection::http_error::http_error(int status)
    : exception("Http error, status: " + std::to_string(status), kCodeHttp), status_(status) {}

HttpConnection::content_is_too_big::content_is_too_big(std::int64_t size)
    : exception("Content size exceeds maximum size (1 MB), size is " +
                    (size < 0 ? std::string("unknown") : std::to_string(size) + " bytes"),
                kCodeTooBig) {}

namespace net {
std::string redactUrl(const std::string& url) {
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const auto at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

std::string redactText(const std::string& text) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        if (at < from) continue;
        std::size_t start = at;
        constexpr std::string_view kSeparators = " \t\r\n'\"<>(),;=";
        while (start > from && kSeparators.find(text[start - 1]) == std::string_view::npos) --start;
        const auto scheme = text.rfind("://", at);
        if (scheme != std::string::npos && scheme >= start && scheme + 3 <= at) start = scheme + 3;
        const std::string_view userInfo(text.data() + start, at - start);
        if (userInfo.empty() || userInfo.find('/') != std::string_view::npos) continue;
        out.append(text, from, start - from);
        out += "***";
        from = at;
    }
    out.append(text, from, std::string::npos);
    return out;
}

bool urlSchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
    UrlParts parts;
    if (!crackUrl(url, parts)) return false;
    *scheme = parts.scheme;
    *host = parts.host;
    return true;
}
}  // namespace net

struct HttpConnection::Response::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    curl_slist* connectToList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string redactedUrl;
    // The address the transfer is at now, followed through redirects.
    std::string currentUrl;
    bool allowHttp = false;
    bool redirectRefused = false;
    bool invalidResponse = false;
    ProgressListener* listener = nullptr;
    std::function<void()> abortCheck;

    // The header block being received and the final one.
    std::vector<Header> headers;
    std::size_t headerBytes = 0;
    int status = 0;
    std::string reason;
    bool headersDone = false;
    bool headerOverflow = false;
    // A proxy's first 407 is answered by the transfer itself when it has
    // credentials for it: that block and its body are not the response.
    bool proxyAuthRetry = false;
    int proxyChallenges = 0;
    bool discardBody = false;

    std::vector<char> pending;
    std::size_t pendingPos = 0;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    std::int64_t contentLength = -1;

    ~Impl() {
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
        curl_slist_free_all(resolveList);
        curl_slist_free_all(connectToList);
    }

    std::size_t unread() const { return pending.size() - pendingPos; }

    const Header* find(const std::string& name) const {
        const std::string wanted = lower(name);
        for (const auto& h : headers) {
            if (lower(h.name) == wanted) return &h;
        }
        return nullptr;
    }

    static bool redirectStatus(int s) {
        return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            self->discardBody = false;
            self->headers.clear();
            self->headerBytes = 0;
            self->status = 0;
            self->reason.clear();
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = line.substr(sp + 1);
                const auto sp2 = rest.find(' ');
                self->status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
                if (sp2 != std::string_view::npos) self->reason = std::string(rest.substr(sp2 + 1));
            }
            return n;
        }
        if (line.empty()) {
            const bool redirect = redirectStatus(self->status) && self->find("Location") != nullptr;
            const bool authRetry = self->status == 407 && self->proxyAuthRetry && self->proxyChallenges++ == 0;
            if (authRetry) self->discardBody = true;
            const bool interim = (self->status >= 100 && self->status < 200) || redirect || authRetry;
            if (redirect && !self->followRedirect(self->find("Location")->value)) return 0;
            if (!interim) {
                self->headersDone = true;
                if (const Header* h = self->find("Content-Length")) {
                    char* end = nullptr;
                    const long long v = std::strtoll(h->value.c_str(), &end, 10);
                    self->contentLength = (end != h->value.c_str() && *end == '\0' && v >= 0) ? v : -1;
                }
            }
            return n;
        }
        self->headerBytes += n;
        if (self->headerBytes > kMaxHeaderBytes || self->headers.size() >= kMaxHeaderCount) {
            self->headerOverflow = true;
            return 0;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded line continues the header before it; with none
            // before it, it is not a header at all.
            if (self->headers.empty()) {
                self->invalidResponse = true;
                return 0;
            }
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            std::string& value = self->headers.back().value;
            if (!line.empty()) value += (value.empty() ? "" : " ") + std::string(line);
            return n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        self->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        return n;
    }

    // Checks where a redirect leads before the transfer goes there: never
    // from https down to http, and only to http(s) as the request allows.
    bool followRedirect(const std::string& location) {
        std::string target;
        CURLU* u = curl_url();
        if (u != nullptr &&
            curl_url_set(u, CURLUPART_URL, currentUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) == CURLUE_OK) {
            char* full = nullptr;
            if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) target = full;
            curl_free(full);
        }
        curl_url_cleanup(u);
        UrlParts from;
        UrlParts to;
        const bool known = crackUrl(currentUrl, from) && !target.empty() && crackUrl(target, to);
        const bool allowed = known && (to.scheme == "https" || (to.scheme == "http" && allowHttp)) &&
                             !(from.scheme == "https" && to.scheme == "http");
        if (!allowed) {
            KDS_INFO("redirect from " << redactedUrl << " to "
                                      << net::redactUrl(target.empty() ? location : target) << " refused");
            redirectRefused = true;
            return false;
        }
        currentUrl = target;
        return true;
    }

    // The Windows number of the failure that ended the transfer.
    unsigned long failureError() const {
        if (redirectRefused || result == CURLE_TOO_MANY_REDIRECTS) return inet_error::RedirectFailed;
        // An HTTP/0.9 answer, and a folded line with no header before it
        // (which the library's own header store refuses as a bad argument).
        if (invalidResponse || result == CURLE_UNSUPPORTED_PROTOCOL ||
            (result == CURLE_BAD_FUNCTION_ARGUMENT && status != 0)) {
            return inet_error::InvalidServerResponse;
        }
        if (result == CURLE_PEER_FAILED_VERIFICATION) {
            long verify = 0;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
            switch (verify) {
            // A chain that failed leaves its own error here; the name is
            // checked once the chain held, and a mismatch leaves the
            // library's initial "unspecified".
            case X509_V_OK:
            case X509_V_ERR_UNSPECIFIED:
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH: return inet_error::CertNameInvalid;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID: return inet_error::CertDateInvalid;
            default: return inet_error::InvalidCa;
            }
        }
        return inetErrorFromCurl(result);
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const std::size_t n = size * count;
        if (self->discardBody) return n;
        if (self->unread() >= kMaxPendingBytes) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (self->pendingPos == self->pending.size()) {
            self->pending.clear();
            self->pendingPos = 0;
        }
        self->headersDone = true;
        self->pending.insert(self->pending.end(), data, data + n);
        return n;
    }

    // Runs the transfer until `ready()` holds or it ends.
    template <class Ready>
    void pump(Ready ready) {
        while (!ready() && !done) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) {
                done = true;
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (ready() || done) break;
            if (abortCheck) abortCheck();
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }

    void resume() {
        if (paused && unread() == 0) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
    }

    std::string failureDetail() const {
        // The transfer's own text may quote a proxy address whole.
        return net::redactText(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result));
    }
};

HttpConnection::Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpConnection::Response::Response(Response&&) noexcept = default;
HttpConnection::Response& HttpConnection::Response::operator=(Response&&) noexcept = default;
HttpConnection::Response::~Response() = default;

void HttpConnection::globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

const std::string& HttpConnection::defaultUserAgent() { return userAgentStore(); }
void HttpConnection::setDefaultUserAgent(std::string agent) { userAgentStore() = std::move(agent); }

HttpConnection::Settings HttpConnection::settings() {
    std::lock_guard lock(settingsMutex());
    return settingsStore();
}

void HttpConnection::setSettings(Settings s) {
    std::lock_guard lock(settingsMutex());
    settingsStore() = std::move(s);
}

void HttpConnection::setProxyCredentials(const std::string& user, const std::string& password) {
    auto& store = proxyCredentialStore();
    std::lock_guard lock(store.mutex);
    wipe(store.user);
    wipe(store.password);
    if (user.empty()) return;
    store.user = user;
    store.password = password;
}

bool HttpConnection::hasProxyCredentials() {
    auto& store = proxyCredentialStore();
    std::lock_guard lock(store.mutex);
    return !store.user.empty();
}

HttpConnection::Response HttpConnection::connect(const Request& request, bool checkStatus) {
    const std::string shownUrl = net::redactUrl(request.url);
    KDS_TRACE("HttpConnection::connect(url=" << shownUrl << ")");
    globalInit();

    // A scheme other than http(s) is refused before anything else is done.
    if (const auto colon = request.url.find(':'); colon != std::string::npos && colon > 0) {
        const std::string scheme = lower(request.url.substr(0, colon));
        const bool wellFormed = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                                std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                                    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                                });
        if (wellFormed && scheme != "http" && scheme != "https") {
            KDS_THROW(exception, exception("Invalid scheme", kCodeScheme));
        }
    }
    UrlParts parts;
    if (!crackUrl(request.url, parts)) throwNetwork("InternetCrackUrl failed", kCodeCrackUrl, inet_error::InvalidUrl);
    if (parts.scheme != "http" && parts.scheme != "https") {
        KDS_THROW(exception, exception("Invalid scheme", kCodeScheme));
    }
    if (parts.scheme == "http" && !request.allowHttp) {
        KDS_THROW(exception, exception("Http is disabled", kCodeScheme));
    }

    auto impl = std::make_unique<Response::Impl>();
    impl->redactedUrl = shownUrl;
    impl->currentUrl = request.url;
    impl->allowHttp = request.allowHttp;
    impl->listener = request.listener;
    impl->abortCheck = request.abortCheck;
    impl->multi = curl_multi_init();
    impl->easy = curl_easy_init();
    if (impl->multi == nullptr || impl->easy == nullptr) {
        throwNetwork("InternetOpen failed", kCodeOpen, inet_error::InternalError);
    }
    CURL* e = impl->easy;
    const Settings s = settings();
    const char* protocols = request.allowHttp ? "http,https" : "https";

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl->errorText);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, s.connectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, s.lowSpeedTimeSeconds);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (!machine::Machine::current().useSystemTrustBundle()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addTrustRoots);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!s.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, s.proxy.c_str());
    applyProxyCredentials(e, s.proxy, parts.scheme);
    impl->proxyAuthRetry = HttpConnection::hasProxyCredentials() || proxyAddressHasUser(s.proxy);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, impl.get());

    impl->headerList = curl_slist_append(impl->headerList, "Accept: */*");
    impl->headerList = curl_slist_append(impl->headerList, "Expect:");
    if (request.rangeFrom >= 0) {
        impl->headerList =
            curl_slist_append(impl->headerList, ("Range: bytes=" + std::to_string(request.rangeFrom) + "-").c_str());
    }
    if (request.method == POST) {
        // The body goes out exactly as given, with no type added.
        impl->headerList = curl_slist_append(impl->headerList, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    } else if (request.method == HEAD) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!request.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl->headerList);

    // The machine's hosts file answers first, for redirect targets too.
    // Without a proxy every name it holds is pinned to its address on any
    // port, so that a redirect to another port never reaches the host's
    // resolver instead; through a proxy the proxy resolves the target, and
    // the names stay as they are.
    const bool direct = s.proxy.empty() && !environmentProxy();
    std::set<long> ports{80, 443, parts.port};
    for (const auto& entry : net::machineHosts()) {
        const std::string address =
            entry.address.find(':') != std::string::npos ? "[" + entry.address + "]" : entry.address;
        for (long port : ports) {
            impl->resolveList = curl_slist_append(
                impl->resolveList, (entry.name + ":" + std::to_string(port) + ":" + address).c_str());
        }
        if (direct) {
            impl->connectToList =
                curl_slist_append(impl->connectToList, (entry.name + "::" + address + ":").c_str());
        }
    }
    if (impl->resolveList != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, impl->resolveList);
    if (impl->connectToList != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, impl->connectToList);

    if (curl_multi_add_handle(impl->multi, e) != CURLM_OK) {
        throwNetwork("HttpOpenRequest failed", 706, inet_error::InternalError);
    }
    impl->pump([&] { return impl->headersDone; });
    if (impl->done && impl->result == CURLE_OK && !impl->headersDone && impl->status == 407) {
        // The 407 held back for a retry was the last word after all.
        impl->headersDone = true;
    }

    if (impl->done && impl->result != CURLE_OK) {
        long connectCode = 0;
        curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode == 407) {
            // The proxy wants credentials: that is the answer to the request.
            impl->status = 407;
            impl->reason = "Proxy Authentication Required";
            impl->headers.clear();
            impl->headersDone = true;
        } else if (impl->headersDone) {
            // Headers arrived, the body failed: reading it will report that.
        } else {
            KDS_INFO("request to " << shownUrl << " failed: " << impl->failureDetail());
            throwNetwork("HttpSendRequest failed", kCodeSend, impl->failureError());
        }
    }
    if (impl->status <= 0 || impl->status > 999) {
        throwNetwork("cannot get response status code", kCodeStatus, inet_error::InvalidServerResponse);
    }
    const bool partialAsked = impl->status == 206 && request.rangeFrom >= 0;
    if (checkStatus && impl->status != 200 && !partialAsked) {
        if (impl->status == 403 && impl->reason.find("Export Denied") != std::string::npos) {
            KDS_THROW(export_compliance_error, export_compliance_error(impl->status));
        }
        KDS_THROW(http_error, http_error(impl->status));
    }
    KDS_TRACE("HttpConnection::connect succeeded, size: " << impl->contentLength << " bytes");
    ProgressListener* listener = impl->listener;
    const int total = impl->contentLength > INT_MAX ? INT_MAX : static_cast<int>(impl->contentLength);
    Response response(std::move(impl));
    if (listener != nullptr) listener->onProgress(0, total);
    return response;
}

int HttpConnection::Response::status() const { return impl_->status; }
std::int64_t HttpConnection::Response::contentLength() const { return impl_->contentLength; }

bool HttpConnection::Response::getHeaderValue(std::vector<char>& buffer, const char* name,
                                              unsigned long infoLevel) {
    const unsigned long level = infoLevel & 0xFFFF;
    const bool number = (infoLevel & http_query::FlagNumber) != 0;
    std::string value;
    bool found = true;
    switch (level) {
    case http_query::StatusCode: value = std::to_string(impl_->status); break;
    case http_query::StatusText: value = impl_->reason; break;
    case http_query::RawHeadersCrlf:
        value = "HTTP/1.1 " + std::to_string(impl_->status) + " " + impl_->reason + "\r\n";
        for (const auto& h : impl_->headers) value += h.name + ": " + h.value + "\r\n";
        value += "\r\n";
        break;
    default: {
        const char* headerName = nullptr;
        if (level == http_query::ContentType) headerName = "Content-Type";
        else if (level == http_query::ContentLength) headerName = "Content-Length";
        else if (level == http_query::Location) headerName = "Location";
        else if (level == http_query::Custom) headerName = name;
        const Header* h = headerName != nullptr ? impl_->find(headerName) : nullptr;
        found = h != nullptr;
        if (found) value = h->value;
    }
    }
    if (found && number) {
        char* end = nullptr;
        const long long v = std::strtoll(value.c_str(), &end, 10);
        found = !value.empty() && *end == '\0' && v >= INT_MIN && v <= INT_MAX;
        if (found) {
            const std::int32_t n = static_cast<std::int32_t>(v);
            buffer.resize(sizeof n);
            std::memcpy(buffer.data(), &n, sizeof n);
            return true;
        }
    }
    if (!found) {
        KDS_ERROR("Cannot get header value (" << infoLevel
                                              << (name != nullptr ? std::string(", name=") + name : "")
                                              << "): " << inet_error::description(inet_error::HeaderNotFound));
        return false;
    }
    buffer.assign(value.begin(), value.end());
    return true;
}

int HttpConnection::Response::getIntHeaderValue(unsigned long infoLevel) {
    std::vector<char> buffer(4);
    if (!getHeaderValue(buffer, nullptr, infoLevel | http_query::FlagNumber)) return -1;
    if (buffer.size() != 4) {
        KDS_ERROR("getHeaderValue(" << infoLevel << ") returned unexpected size: " << buffer.size());
        return -1;
    }
    std::int32_t n = 0;
    std::memcpy(&n, buffer.data(), sizeof n);
    return n;
}

std::string HttpConnection::Response::getHeaderText(unsigned long infoLevel, const std::string& fallback) {
    std::vector<char> buffer;
    return getHeaderValue(buffer, nullptr, infoLevel) ? std::string(buffer.begin(), buffer.end()) : fallback;
}

std::string HttpConnection::Response::getCustomHeaderText(const std::string& name,
                                                          const std::string& fallback) {
    std::vector<char> buffer;
    return getHeaderValue(buffer, name.c_str(), http_query::Custom)
               ? std::string(buffer.begin(), buffer.end())
               : fallback;
}

std::size_t HttpConnection::Response::readContent(void* buffer, std::size_t size) {
    Impl& d = *impl_;
    if (size == 0) return 0;
    if (d.unread() == 0) {
        d.resume();
        d.pump([&] { return d.unread() > 0; });
    }
    if (d.unread() == 0) {
        if (d.done && d.result != CURLE_OK && d.status != 407) {
            KDS_INFO("reading from " << d.redactedUrl << " failed: " << d.failureDetail());
            throwNetwork("InternetReadFile failed", kCodeRead, d.failureError());
        }
        return 0;
    }
    const std::size_t n = std::min(size, d.unread());
    std::memcpy(buffer, d.pending.data() + d.pendingPos, n);
    d.pendingPos += n;
    return n;
}

void HttpConnection::Response::saveToBuffer(std::vector<char>& out) {
    const std::int64_t length = impl_->contentLength;
    if (length > static_cast<std::int64_t>(kMaxBufferSize)) {
        KDS_THROW(content_is_too_big, content_is_too_big(length));
    }
    const int total = static_cast<int>(length);
    out.resize(length < 0 ? 65536 : static_cast<std::size_t>(length) + 1024);
    std::size_t size = 0;
    for (;;) {
        const std::size_t got = readContent(out.data() + size, out.size() - size);
        if (got == 0) break;
        size += got;
        if (size > kMaxBufferSize) KDS_THROW(content_is_too_big, content_is_too_big(-1));
        if (impl_->listener != nullptr) impl_->listener->onProgress(static_cast<int>(size), total);
        if (out.size() - size < 1000) out.resize(size + 16384);
    }
    out.resize(size);
}

std::string HttpConnection::Response::saveToBuffer() {
    std::vector<char> buffer;
    saveToBuffer(buffer);
    return std::string(buffer.begin(), buffer.end());
}

void HttpConnection::Response::saveToFile(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!dir.empty()) FileUtils::createDirectory(dir);
    // Created exclusively, so it never reuses a file that is there already.
    const std::string temp = FileUtils::createTempFile("kds", ".tmp", dir);
    const std::filesystem::path hostTemp = net::hostFilePath(temp);

    std::FILE* file = nullptr;
    struct Cleanup {
        std::FILE*& file;
        const std::filesystem::path& temp;
        bool keep = false;
        ~Cleanup() {
            if (file != nullptr) std::fclose(file);
            if (!keep) {
                std::error_code ignored;
                std::filesystem::remove(temp, ignored);
            }
        }
    } cleanup{file, hostTemp};
    file = std::fopen(hostTemp.c_str(), "wb");
    if (file == nullptr)
        KDS_THROW(SysError, SysError("Cannot write " + path, lastSystemError(), "System error",
                                     reinterpret_cast<const void*>(&::fopen)));

    const int total = impl_->contentLength > INT_MAX ? INT_MAX : static_cast<int>(impl_->contentLength);
    std::vector<char> chunk(kFileChunk);
    std::int64_t done = 0;
    for (;;) {
        const std::size_t got = readContent(chunk.data(), chunk.size());
        if (got == 0) break;
        if (std::fwrite(chunk.data(), 1, got, file) != got) {
            KDS_THROW(SysError, SysError("Cannot write " + path, lastSystemError(), "System error",
                                         reinterpret_cast<const void*>(&::fwrite)));
        }
        done += static_cast<std::int64_t>(got);
        if (impl_->listener != nullptr) {
            impl_->listener->onProgress(done > INT_MAX ? INT_MAX : static_cast<int>(done), total);
        }
    }
    const int closed = std::fclose(file);
    file = nullptr;
    if (closed != 0)
        KDS_THROW(SysError, SysError("Cannot write " + path, lastSystemError(), "System error",
                                     reinterpret_cast<const void*>(&::fclose)));
    FileUtils::moveFile(temp, path, MOVEFILE_REPLACE_EXISTING);
    cleanup.keep = true;
}
