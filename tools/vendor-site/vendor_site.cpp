#include "vendor_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <fstream>
#include <stdexcept>

namespace vendor {

namespace {

constexpr std::size_t kMaxHead = 65536;
constexpr std::size_t kMaxBody = 8 * 1048576;
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr std::uintmax_t kMaxHeadersFile = 65536;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

const char* standardReason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 416: return "Range Not Satisfiable";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// One connection's byte stream, TLS or plain, with socket time-outs.
class Stream {
public:
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Stream() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }
    long read(char* buffer, std::size_t size) {
        if (ssl_ != nullptr) {
            const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
            return n > 0 ? n : -1;
        }
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        return n > 0 ? n : -1;
    }
    bool write(const char* data, std::size_t size) {
        while (size > 0) {
            long n;
            if (ssl_ != nullptr) {
                n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
            } else {
                n = ::send(fd_, data, size, MSG_NOSIGNAL);
            }
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool write(const std::string& s) { return write(s.data(), s.size()); }
    void closeNotify() {
        if (ssl_ != nullptr) SSL_shutdown(ssl_);
    }

private:
    int fd_;
    SSL* ssl_;
};

bool safePath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string segment = path.substr(start, end - start);
        if (segment == ".." || segment == ".") return false;
        start = end + 1;
    }
    return path.find('\\') == std::string::npos && path.find('\0') == std::string::npos;
}

bool headerToken(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

// FNV-1a, enough to tell one content from another in a validator.
std::uint64_t fnv1a(std::string_view data, std::uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string httpDate(std::filesystem::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(sys);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// A single "bytes=A-" or "bytes=A-B"; false for anything else, which is
// then answered with the whole file.
bool parseRange(const std::string& value, std::int64_t& first, std::int64_t& last) {
    if (!value.starts_with("bytes=")) return false;
    const std::string spec = value.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return false;
    char* end = nullptr;
    const std::string a = spec.substr(0, dash);
    first = std::strtoll(a.c_str(), &end, 10);
    if (*end != '\0' || first < 0) return false;
    const std::string b = spec.substr(dash + 1);
    if (b.empty()) {
        last = INT64_MAX;
        return true;
    }
    last = std::strtoll(b.c_str(), &end, 10);
    return *end == '\0' && last >= first;
}

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

// A connection to 127.0.0.1:port, or -1.
int connectLoopback(long port) {
    if (port <= 0 || port > 65535) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The port of "host:port" (CONNECT) or of "http://host[:port]/..."; the
// origin-form target of the latter goes into `path`.
long targetPort(const std::string& method, const std::string& target, std::string* path) {
    std::string authority = target;
    if (method != "CONNECT") {
        if (lower(target.substr(0, 7)) != "http://") return -1;
        const std::size_t slash = target.find('/', 7);
        authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        *path = slash == std::string::npos ? "/" : target.substr(slash);
    }
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) {
        return method == "CONNECT" ? -1 : 80;
    }
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return -1;
    }
    return std::strtol(digits.c_str(), nullptr, 10);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> extraHeaders(const std::filesystem::path& root,
                                                              const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto file = root / kHeadersFile;
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // Read at each request, so a folder changed while the site runs is
    // served as it is now.
    if (ec || size > kMaxHeadersFile) return out;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        const auto blank = line.find_first_of(" \t");
        if (blank == std::string::npos || line.substr(0, blank) != path) continue;
        const std::string header = line.substr(line.find_first_not_of(" \t", blank));
        const auto colon = header.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = header.substr(0, colon);
        std::string value = header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // Never a second header smuggled in through a control character.
        const bool plain = std::none_of(value.begin(), value.end(),
                                        [](unsigned char c) { return c < 0x20 || c == 0x7F; });
        if (headerToken(name) && plain) out.emplace_back(name, value);
    }
    return out;
}

std::string RecordedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == wanted) return v;
    }
    return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    const std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

struct VendorSite::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
};

// The package's certificates (lib/kova/bin -> share/kova/certs) when the
// program runs from it, else those the build made.
std::filesystem::path VendorSite::certDir() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path installed = self.parent_path() / "../../../share/kova/certs";
        if (std::filesystem::is_regular_file(installed / "ca.pem", ec)) return installed.lexically_normal();
    }
    return KOVA_VENDOR_CERT_DIR;
}
std::filesystem::path VendorSite::defaultCertFile() { return certDir() / "server.pem"; }
std::filesystem::path VendorSite::defaultKeyFile() { return certDir() / "server-key.pem"; }
std::filesystem::path VendorSite::caCertFile() { return certDir() / "ca.pem"; }
std::filesystem::path VendorSite::expiredCertFile() { return certDir() / "expired.pem"; }
std::filesystem::path VendorSite::expiredKeyFile() { return certDir() / "expired-key.pem"; }

std::vector<std::string> VendorSite::certifiedHostNames() {
    std::vector<std::string> names;
    std::string all = KOVA_VENDOR_HOST_NAMES;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = std::min(all.find(' ', start), all.size());
        if (end > start) names.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

VendorSite::VendorSite(Options options) : options_(std::move(options)) {}

VendorSite::~VendorSite() { stop(); }

void VendorSite::start() {
    if (options_.mode == Mode::Tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr ||
            SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ctx != nullptr) SSL_CTX_free(ctx);
            throw std::runtime_error("vendor site: cannot load certificate " + options_.certFile.string());
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        sslCtx_ = ctx;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("vendor site: socket failed");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error("vendor site: cannot listen on port " + std::to_string(options_.port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void VendorSite::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !acceptThread_.joinable()) return;
        stopping_ = true;
        for (auto& c : connections_) {
            if (!c->finished) ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    cond_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    reapFinished(true);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (sslCtx_ != nullptr) {
        SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
        sslCtx_ = nullptr;
    }
}

std::string VendorSite::baseUrl(const std::string& host) const {
    return std::string(options_.mode == Mode::Tls ? "https://" : "http://") + host + ":" +
           std::to_string(port_);
}

void VendorSite::addFile(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
}

void VendorSite::setFault(const std::string& path, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[path] = std::move(fault);
    faultUses_.erase(path);
}

void VendorSite::clearFault(const std::string& path) {
    std::lock_guard lock(mutex_);
    faults_.erase(path);
    faultUses_.erase(path);
}

void VendorSite::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
    faultUses_.clear();
}

std::vector<RecordedRequest> VendorSite::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t VendorSite::requestCount(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
        return (method.empty() || r.method == method) && (path.empty() || r.path == path);
    }));
}

void VendorSite::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

int VendorSite::activeConnections() const {
    std::lock_guard lock(mutex_);
    return active_;
}

int VendorSite::peakConnections() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

int VendorSite::peakHeld() const {
    std::lock_guard lock(mutex_);
    return peakHeld_;
}

bool VendorSite::waitForHeld(int count, int seconds) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(seconds), [&] { return held_ >= count; });
}

int VendorSite::releaseHeld() {
    int released = 0;
    {
        std::lock_guard lock(mutex_);
        ++releaseGeneration_;
        released = held_;
        held_ = 0;
    }
    cond_.notify_all();
    return released;
}

bool VendorSite::waitForRequests(std::size_t count, int seconds) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(seconds), [&] { return requests_.size() >= count; });
}

void VendorSite::reapFinished(bool all) {
    std::vector<std::unique_ptr<Connection>> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->finished) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : done) {
        if (c->thread.joinable()) c->thread.join();
    }
}

void VendorSite::acceptLoop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        reapFinished(false);
        pollfd pfd{listenFd_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mutex_);
        if (stopping_ || static_cast<int>(connections_.size()) >= options_.maxConnections) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        ++active_;
        peak_ = std::max(peak_, active_);
        Connection* raw = c.get();
        connections_.push_back(std::move(c));
        raw->thread = std::thread([this, raw] {
            // A client that goes away must not kill the process: writes
            // then fail with EPIPE instead.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            serve(*raw);
            {
                std::lock_guard l(mutex_);
                --active_;
                ::close(raw->fd);
                raw->finished = true;
            }
            cond_.notify_all();
        });
    }
}

void VendorSite::serve(Connection& connection) {
    const int fd = connection.fd;
    if (options_.mode == Mode::Proxy407 && !options_.proxyCredentials.empty()) {
        serveProxy(fd);
        return;
    }
    SSL* ssl = nullptr;
    if (sslCtx_ != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
        if (ssl == nullptr) return;
        SSL_set_fd(ssl, fd);
    }
    Stream stream(fd, ssl);
    if (!stream.handshake()) {
        ERR_clear_error();
        return;
    }

    // Request head, then a body of Content-Length bytes.
    std::string data;
    std::size_t headEnd = std::string::npos;
    char buffer[16384];
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) return;
        const long n = stream.read(buffer, sizeof buffer);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    {
        const std::string head = data.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto sp1 = requestLine.find(' ');
        const auto sp2 = requestLine.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return;
        request.method = requestLine.substr(0, sp1);
        request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(pos, end - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                request.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = end + 2;
        }
    }
    request.body = data.substr(headEnd + 4);
    const std::string lengthText = request.header("Content-Length");
    const std::size_t bodyLength = lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), nullptr, 10);
    if (bodyLength > kMaxBody) return;
    while (request.body.size() < bodyLength) {
        const long n = stream.read(buffer, sizeof buffer);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    request.body.resize(std::min(request.body.size(), bodyLength));

    Fault fault;
    bool hasFault = false;
    std::size_t requestNumber = 0;
    std::string memoryFile;
    bool inMemory = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (const auto it = faults_.find(request.path);
            it != faults_.end() && (it->second.method.empty() || it->second.method == request.method)) {
            int& used = faultUses_[request.path];
            if (it->second.times <= 0 || used < it->second.times) {
                fault = it->second;
                hasFault = true;
                if (fault.cutTimes > 0 && used >= fault.cutTimes) fault.truncateAfter = -1;
                ++used;
            }
        }
        requestNumber = requests_.size();
        if (const auto it = files_.find(request.path); it != files_.end()) {
            memoryFile = it->second;
            inMemory = true;
        }
    }
    cond_.notify_all();

    auto waitStall = [&] {
        // Until the client goes away, the site stops, or the stall ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options_.stallSeconds);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) > 0) {
                char probe[1];
                if (::recv(fd, probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    };

    if (options_.mode == Mode::Proxy407) {
        stream.write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kova\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (hasFault && fault.hold) {
        std::unique_lock lock(mutex_);
        const std::uint64_t generation = releaseGeneration_;
        ++held_;
        peakHeld_ = std::max(peakHeld_, held_);
        cond_.notify_all();
        cond_.wait_for(lock, std::chrono::seconds(options_.stallSeconds),
                       [&] { return stopping_ || releaseGeneration_ != generation; });
        if (releaseGeneration_ == generation && held_ > 0) --held_;
    }
    if (hasFault && fault.stall) {
        waitStall();
        return;
    }
    if (hasFault && !fault.raw.empty()) {
        if (stream.write(fault.raw)) stream.closeNotify();
        return;
    }
    if (hasFault && fault.reset && fault.truncateAfter < 0) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
    }

    int status = 200;
    std::string body;
    std::ifstream file;
    std::int64_t length = 0;
    bool fromFile = false;
    bool isFile = false;
    std::string etag;
    std::string lastModified;
    if (hasFault && (fault.status != 0 || !fault.location.empty())) {
        status = fault.status != 0 ? fault.status : 302;
        body = fault.body;
        length = static_cast<std::int64_t>(body.size());
    } else if (request.method == "POST") {
        status = 200;
    } else if (request.method != "GET" && request.method != "HEAD") {
        status = 405;
    } else if (inMemory) {
        body = std::move(memoryFile);
        length = static_cast<std::int64_t>(body.size());
        isFile = true;
        etag = "\"" + hex(fnv1a(body)) + "-" + hex(body.size()) + "\"";
    } else if (!options_.root.empty() && safePath(request.path) &&
               std::filesystem::is_regular_file(options_.root / request.path.substr(1))) {
        const auto filePath = options_.root / request.path.substr(1);
        file.open(filePath, std::ios::binary);
        length = static_cast<std::int64_t>(std::filesystem::file_size(filePath));
        fromFile = true;
        isFile = true;
        std::error_code ec;
        const auto modified = std::filesystem::last_write_time(filePath, ec);
        if (!ec) {
            lastModified = httpDate(modified);
            etag = "\"" + hex(static_cast<std::uint64_t>(modified.time_since_epoch().count())) + "-" +
                   hex(static_cast<std::uint64_t>(length)) + "\"";
        }
    } else {
        status = 404;
        body = "<html><body>Not Found</body></html>";
        length = static_cast<std::int64_t>(body.size());
    }

    // The part of a file a Range asks for.
    std::string contentRange;
    if (isFile && hasFault && fault.changingValidator) {
        etag = "\"" + hex(fnv1a(std::to_string(requestNumber), fnv1a(etag))) + "\"";
        lastModified.clear();
    }
    if (hasFault && fault.noValidator) {
        etag.clear();
        lastModified.clear();
    }
    std::int64_t first = 0, last = 0;
    if (isFile && request.method == "GET" && !(hasFault && fault.ignoreRange) &&
        parseRange(request.header("Range"), first, last)) {
        if (first >= length) {
            status = 416;
            contentRange = "bytes */" + std::to_string(length);
            body.clear();
            fromFile = false;
            length = 0;
        } else {
            last = std::min(last, length - 1);
            status = 206;
            contentRange = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                           std::to_string(length);
            length = last - first + 1;
            if (fromFile) {
                file.seekg(first);
            } else {
                body = body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
            }
        }
    }

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       (hasFault && !fault.reason.empty() ? fault.reason : standardReason(status)) + "\r\n";
    head += "Server: kova-vendor-site\r\nConnection: close\r\n";
    if (hasFault && !fault.location.empty()) head += "Location: " + fault.location + "\r\n";
    if (hasFault) {
        for (const auto& [n, v] : fault.headers) head += n + ": " + v + "\r\n";
    }
    const bool omitLength = hasFault && fault.omitContentLength;
    if (!omitLength) {
        const std::int64_t announced = hasFault && fault.declaredLength >= 0 ? fault.declaredLength : length;
        head += "Content-Length: " + std::to_string(announced) + "\r\n";
    }
    if (isFile) {
        head += "Accept-Ranges: bytes\r\n";
        if (!etag.empty()) head += "ETag: " + etag + "\r\n";
        if (!lastModified.empty()) head += "Last-Modified: " + lastModified + "\r\n";
        if (!contentRange.empty()) head += "Content-Range: " + contentRange + "\r\n";
    }
    if (fromFile) {
        head += "Content-Type: application/octet-stream\r\n";
        for (const auto& [n, v] : extraHeaders(options_.root, request.path)) head += n + ": " + v + "\r\n";
    }
    head += "\r\n";
    if (!stream.write(head)) return;
    if (hasFault && fault.stallAfterHeaders) {
        waitStall();
        return;
    }
    if (request.method == "HEAD") {
        stream.closeNotify();
        return;
    }
    std::int64_t limit = hasFault && fault.truncateAfter >= 0 ? fault.truncateAfter : INT64_MAX;
    if (fromFile) {
        std::vector<char> chunk(kSendChunk);
        while (limit > 0 && file) {
            file.read(chunk.data(), static_cast<std::streamsize>(std::min<std::int64_t>(chunk.size(), limit)));
            const std::size_t got = static_cast<std::size_t>(file.gcount());
            if (got == 0 || !stream.write(chunk.data(), got)) break;
            limit -= static_cast<std::int64_t>(got);
        }
    } else {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(limit, static_cast<std::int64_t>(body.size())));
        if (!stream.write(body.data(), n)) return;
    }
    if (hasFault && fault.truncateAfter >= 0) {
        // An abrupt end, no TLS close; with reset, not even a TCP one.
        if (fault.reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        return;
    }
    stream.closeNotify();
}

// Copies bytes both ways until both sides have finished sending, the site
// stops, or nothing moves for the connection's time-out.
void VendorSite::relay(int client, int server) {
    bool clientOpen = true, serverOpen = true;
    int idleMs = 0;
    char buffer[16384];
    while ((clientOpen || serverOpen) && idleMs < 10000) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        // A side that has finished is left out: poll skips negative fds.
        pollfd fds[2] = {{clientOpen ? client : -1, POLLIN, 0}, {serverOpen ? server : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 100);
        if (ready <= 0) {
            idleMs += 100;
            continue;
        }
        idleMs = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int from = i == 0 ? client : server;
            const int to = i == 0 ? server : client;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) {
                (i == 0 ? clientOpen : serverOpen) = false;
                ::shutdown(to, SHUT_WR);
                if (n < 0) return;
                continue;
            }
            if (!sendAll(to, buffer, static_cast<std::size_t>(n))) return;
        }
    }
}

void VendorSite::serveProxy(int fd) {
    const std::string expected = "Basic " + base64(options_.proxyCredentials);
    std::string data;
    char buffer[16384];
    // A client asks without credentials first, then again on the same
    // connection (or a new one) with them.
    for (int round = 0; round < 4; ++round) {
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > kMaxHead) return;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = data.substr(0, headEnd);
        data.erase(0, headEnd + 4);
        RecordedRequest request;
        std::vector<std::string> forwardedLines;
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto sp1 = requestLine.find(' ');
        const auto sp2 = requestLine.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return;
        request.method = requestLine.substr(0, sp1);
        request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(pos, end - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                const std::string name = line.substr(0, colon);
                request.headers.emplace_back(name, value);
                const std::string key = lower(name);
                if (key != "proxy-authorization" && key != "proxy-connection") forwardedLines.push_back(line);
            }
            pos = end + 2;
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        cond_.notify_all();

        if (request.header("Proxy-Authorization") != expected) {
            if (!sendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"kova\"\r\nContent-Length: 0\r\n\r\n")) {
                return;
            }
            // A body sent with the refused request is not read: start over.
            if (request.method != "CONNECT" && request.hasHeader("Content-Length")) return;
            continue;
        }
        std::string path;
        const long port = targetPort(request.method, request.target, &path);
        const int server = connectLoopback(port);
        if (server < 0) {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        bool ok;
        if (request.method == "CONNECT") {
            ok = sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        } else {
            std::string forwarded = request.method + " " + path + requestLine.substr(sp2) + "\r\n";
            for (const auto& line : forwardedLines) forwarded += line + "\r\n";
            ok = sendAll(server, forwarded + "\r\n");
        }
        if (ok && (data.empty() || sendAll(server, data))) relay(fd, server);
        ::close(server);
        return;
    }
}

}  // namespace vendor
