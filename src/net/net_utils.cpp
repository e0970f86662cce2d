#include "net/net_utils.h"

#include <algorithm>
#include <cctype>

#include "base/logger.h"
#include "net/http_connection.h"
#include "net/net_settings.h"

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The host of an http(s) address, lower case; empty when the address is
// not one.
std::string hostOf(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return {};
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return {};
    const std::size_t start = sep + 3;
    const std::size_t end = std::min(url.find_first_of("/?#\\", start), url.size());
    std::string authority = url.substr(start, end - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') return {};
    if (const auto colon = authority.find(':'); colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return {};
        authority.resize(colon);
    }
    while (!authority.empty() && authority.back() == '.') authority.pop_back();
    const bool valid = std::all_of(authority.begin(), authority.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
    return valid ? lower(authority) : std::string();
}

}  // namespace

bool NetUtils::isConnected() { return isConnected(net::settings::kProbeUrl); }

bool NetUtils::isConnected(const std::string& probeUrl) {
    try {
        HttpConnection::Request request;
        request.url = probeUrl;
        request.allowHttp = true;
        request.method = HttpConnection::HEAD;
        const auto response = HttpConnection::connect(request, false);
        return response.status() == 200 || response.status() == 407;
    } catch (const std::exception& e) {
        KDS_INFO("not connected: " << e.what());
        return false;
    }
}

int NetUtils::isResourceReachable(const std::string& url) {
    int result = Reachable;
    std::string reason;
    try {
        HttpConnection::Request request;
        request.url = url;
        request.allowHttp = true;
        request.method = HttpConnection::HEAD;
        const auto response = HttpConnection::connect(request, false);
        const int status = response.status();
        if (status == 200) {
            result = Reachable;
        } else if (status == 407) {
            result = ProxyAuthRequired;
            reason = "ProxyAuthRequired";
        } else if (status == 400 || status == 404) {
            result = NotFound;
            reason = "NotFound";
        } else {
            result = HttpError;
            reason = "HttpError (" + std::to_string(status) + ")";
        }
    } catch (const std::exception& e) {
        result = RequestFailed;
        reason = e.what();
    }
    if (result != Reachable) KDS_WARNING("Resource is unreachable: " << reason);
    return result;
}

bool NetUtils::isAllowedUrl(const std::string& url) {
    const std::string host = hostOf(url);
    if (host.empty()) return false;
    for (const char* domain : net::settings::kAllowedDomains) {
        const std::string d = lower(domain);
        if (host == d || (host.size() > d.size() && host.ends_with("." + d))) return true;
    }
    return false;
}

std::string NetUtils::toFileUrl(const std::string& path) {
    std::string url = "file:///" + path;
    std::replace(url.begin(), url.end(), '\\', '/');
    return url;
}
