// The text of a real network failure names the operation that failed, not a
// helper of it, with the failing call and the description of its error.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "net/http_connection.h"

namespace {

// A loopback port that is bound but never listens: a connection to it is
// refused at once.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(NetworkFailureTextTest, RefusedConnectionNamesConnectAndTheError) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    HttpConnection::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/f";
    request.allowHttp = true;
    try {
        HttpConnection::connect(request, true);
        ADD_FAILURE() << "the connection was not refused";
    } catch (const HttpConnection::network_error& e) {
        EXPECT_EQ(e.code(), 708);
        EXPECT_EQ(e.error(), inet_error::CannotConnect);
        const std::regex whole(
            R"(http_connection\.cpp\(\d+\) at HttpConnection::connect\(\): HttpSendRequest )"
            R"(failed: A connection with the server could not be established)");
        EXPECT_TRUE(std::regex_match(std::string(e.what()), whole)) << e.what();
    }
}

}  // namespace
