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
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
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
}

void VendorSite::clearFault(const std::string& path) {
    std::lock_guard lock(mutex_);
    faults_.erase(path);
}

void VendorSite::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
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
    std::string memoryFile;
    bool inMemory = false;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (const auto it = faults_.find(request.path);
            it != faults_.end() && (it->second.method.empty() || it->second.method == request.method)) {
            fault = it->second;
            hasFault = true;
        }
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
    if (hasFault && fault.reset) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
    }

    int status = 200;
    std::string body;
    std::ifstream file;
    std::int64_t length = 0;
    bool fromFile = false;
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
    } else if (!options_.root.empty() && safePath(request.path) &&
               std::filesystem::is_regular_file(options_.root / request.path.substr(1))) {
        const auto filePath = options_.root / request.path.substr(1);
        file.open(filePath, std::ios::binary);
        length = static_cast<std::int64_t>(std::filesystem::file_size(filePath));
        fromFile = true;
    } else {
        status = 404;
        body = "<html><body>Not Found</body></html>";
        length = static_cast<std::int64_t>(body.size());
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
        // An abrupt end, no TLS close.
        return;
    }
    stream.closeNotify();
}

}  // namespace vendor
