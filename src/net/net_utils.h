#pragma once
// Small network checks over HttpConnection.

#include <string>

class NetUtils {
public:
    // Reachability results of isResourceReachable.
    enum Reachability { Reachable = 0, ProxyAuthRequired = 1, NotFound = 2, RequestFailed = 3, HttpError = 4 };

    // A HEAD to the vendor's plain-http probe address answers 200 or 407.
    static bool isConnected();
    static bool isConnected(const std::string& probeUrl);
    static int isResourceReachable(const std::string& url);
    // http or https and a host that is one of the vendor's domains or a
    // name under one of them.
    static bool isAllowedUrl(const std::string& url);
    static std::string toFileUrl(const std::string& path);
    // An absolute address of any scheme that the URL syntax accepts (what
    // the system's URL check says of a command-line address).
    static bool isValidUrl(const std::string& url);
};
