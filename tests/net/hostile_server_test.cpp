// What a hostile or broken server may answer, and what the client makes of
// it: the table names each answer, what the test machine allows, and the
// outcome the caller sees (a body, or a network error with its Windows number).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "net/http_connection.h"
#include "net_test_support.h"

namespace {

using Request = HttpConnection::Request;

struct Sites {
    vendor::VendorSite tls{tlsOptions()};
    vendor::VendorSite other{tlsOptions()};  // a second port, same names
    vendor::VendorSite plain{plainOptions()};
    vendor::VendorSite expired{expiredOptions()};

    Sites() {
        tls.start();
        other.start();
        plain.start();
        expired.start();
    }
    static vendor::VendorSite::Options tlsOptions() {
        vendor::VendorSite::Options o;
        o.mode = vendor::VendorSite::Mode::Tls;
        return o;
    }
    static vendor::VendorSite::Options plainOptions() {
        vendor::VendorSite::Options o;
        o.mode = vendor::VendorSite::Mode::Plain;
        return o;
    }
    static vendor::VendorSite::Options expiredOptions() {
        vendor::VendorSite::Options o = tlsOptions();
        o.certFile = vendor::VendorSite::expiredCertFile();
        o.keyFile = vendor::VendorSite::expiredKeyFile();
        return o;
    }
};

vendor::Fault redirectTo(const std::string& location) {
    vendor::Fault f;
    f.status = 302;
    f.location = location;
    return f;
}

vendor::Fault raw(const std::string& bytes) {
    vendor::Fault f;
    f.raw = bytes;
    return f;
}

struct Case {
    const char* name;
    // Sets the servers up and gives the address to fetch.
    std::function<std::string(Sites&)> prepare;
    bool allowHttp;
    // The body expected, or, when error is not 0, the failure.
    std::string body;
    unsigned long error = 0;
    int code = 0;
};

TEST(HostileServerTest, Table) {
    Sites s;
    s.tls.addFile("/file", "from tls");
    s.other.addFile("/file", "from the other port");
    s.plain.addFile("/file", "from plain http");
    s.expired.addFile("/file", "from an expired certificate");

    const Case cases[] = {
        {"https to http is refused even where http is allowed",
         [](Sites& x) {
             x.tls.setFault("/down", redirectTo(x.plain.baseUrl("update.kova.com") + "/file"));
             return x.tls.baseUrl("update.kova.com") + "/down";
         },
         true, "", inet_error::RedirectFailed, 708},
        {"http up to https and back down to http is refused",
         [](Sites& x) {
             x.tls.setFault("/back-down", redirectTo(x.plain.baseUrl() + "/file"));
             x.plain.setFault("/up", redirectTo(x.tls.baseUrl() + "/back-down"));
             return x.plain.baseUrl() + "/up";
         },
         true, "", inet_error::RedirectFailed, 708},
        {"a relative redirect keeps the scheme",
         [](Sites& x) {
             x.tls.setFault("/relative", redirectTo("/file"));
             return x.tls.baseUrl() + "/relative";
         },
         false, "from tls"},
        {"http up to https is followed",
         [](Sites& x) {
             x.plain.setFault("/upgrade", redirectTo(x.tls.baseUrl("download.kova.com") + "/file"));
             return x.plain.baseUrl() + "/upgrade";
         },
         true, "from tls"},
        {"a redirect to another scheme is refused",
         [](Sites& x) {
             x.tls.setFault("/ftp", redirectTo("ftp://update.kova.com/file"));
             return x.tls.baseUrl() + "/ftp";
         },
         true, "", inet_error::RedirectFailed, 708},
        {"a redirect to another port of a name in the hosts file goes where the hosts file says",
         [](Sites& x) {
             x.tls.setFault("/port", redirectTo(x.other.baseUrl("update.kova.com") + "/file"));
             return x.tls.baseUrl("update.kova.com") + "/port";
         },
         false, "from the other port"},
        {"a redirect to another name and port of the hosts file too",
         [](Sites& x) {
             x.tls.setFault("/name", redirectTo(x.other.baseUrl("stats.kova.com") + "/file"));
             return x.tls.baseUrl("www.kova.com") + "/name";
         },
         false, "from the other port"},
        {"an HTTP/0.9 answer (a body without status line) is an invalid response",
         [](Sites& x) {
             x.tls.setFault("/http09", raw("just some bytes\r\nand more\r\n"));
             return x.tls.baseUrl() + "/http09";
         },
         false, "", inet_error::InvalidServerResponse, 708},
        {"a status line without a number is an invalid response",
         [](Sites& x) {
             x.tls.setFault("/bad-status", raw("HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nok"));
             return x.tls.baseUrl() + "/bad-status";
         },
         false, "", inet_error::InvalidServerResponse, 0},
        {"a folded line before any header is an invalid response",
         [](Sites& x) {
             x.tls.setFault("/fold-first", raw("HTTP/1.1 200 OK\r\n X-Sneaky: 1\r\nContent-Length: 2\r\n\r\nok"));
             return x.tls.baseUrl() + "/fold-first";
         },
         false, "", inet_error::InvalidServerResponse, 708},
        {"a certificate for another name",
         [](Sites& x) { return x.tls.baseUrl("elsewhere.example") + "/file"; },
         false, "", inet_error::CertNameInvalid, 708},
        {"an expired certificate",
         [](Sites& x) { return x.expired.baseUrl("update.kova.com") + "/file"; },
         false, "", inet_error::CertDateInvalid, 708},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.url = c.prepare(s);
        r.allowHttp = c.allowHttp;
        try {
            const std::string body = HttpConnection::connect(r, true).saveToBuffer();
            EXPECT_EQ(c.error, 0u) << "got " << body;
            EXPECT_EQ(body, c.body);
        } catch (const HttpConnection::network_error& e) {
            EXPECT_EQ(e.error(), c.error) << e.what();
            if (c.code != 0) {
                EXPECT_EQ(e.code(), c.code) << e.what();
            }
            EXPECT_NE(std::string(e.what()).find(inet_error::description(c.error)), std::string::npos)
                << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Nothing ever reached plain http through a downgrade.
    EXPECT_EQ(s.plain.requestCount("GET", "/file"), 0u);
}

TEST(HostileServerTest, FoldedHeaderJoinsThePreviousOne) {
    Sites s;
    s.tls.setFault("/fold", raw("HTTP/1.1 200 OK\r\nX-Country: DE\r\n  and more\r\n\tX-Injected: yes\r\n"
                                "Content-Length: 2\r\n\r\nok"));
    Request r;
    r.url = s.tls.baseUrl() + "/fold";
    auto response = HttpConnection::connect(r, true);
    EXPECT_EQ(response.getCustomHeaderText("X-Country"), "DE and more X-Injected: yes");
    EXPECT_EQ(response.getCustomHeaderText("X-Injected", "absent"), "absent");
    EXPECT_EQ(response.getCustomHeaderText(" X-Injected", "absent"), "absent");
    const std::string rawHeaders = response.getHeaderText(http_query::RawHeadersCrlf);
    EXPECT_EQ(rawHeaders.find("\r\n "), std::string::npos) << rawHeaders;
    EXPECT_EQ(rawHeaders.find("\r\n\t"), std::string::npos) << rawHeaders;
    EXPECT_EQ(response.saveToBuffer(), "ok");
}

}  // namespace
