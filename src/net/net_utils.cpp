#include "net/net_utils.h"

#include <curl/curl.h>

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
// not one. The host is the one the transfer would connect to; an address
// with a backslash is refused outright, since other readers take it for a
// path separator where the transfer takes it for part of a user name.
std::string hostOf(const std::string& url) {
    if (url.find('\\') != std::string::npos) return {};
    std::string scheme;
    std::string host;
    if (!net::urlSchemeAndHost(url, &scheme, &host)) return {};
    if (scheme != "http" && scheme != "https") return {};
    while (!host.empty() && host.back() == '.') host.pop_back();
    const bool valid = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
    return valid ? host : std::string();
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

bool NetUtils::isValidUrl(const std::string& url) {
    if (url.empty() || url.size() > 2048) return false;
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    const bool valid = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    curl_url_cleanup(parsed);
    return valid;
}

std::string NetUtils::toFileUrl(const std::string& path) {
    std::string url = "file:///" + path;
    std::replace(url.begin(), url.end(), '\\', '/');
    return url;
}
