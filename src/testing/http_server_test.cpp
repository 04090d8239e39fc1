// The test kit's server and certificate authority, seen from a bare client:
// a certificate chain a verifying client accepts for 127.0.0.1 (and one
// that trusts nothing refuses), and requests read the way the clients under
// test send them (several on one connection, chunked bodies, 100-continue).
#include "testing/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "testing/test_ca.hpp"

namespace zefo::testing {
namespace {

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Reads until `until` has arrived or the peer ends.
std::string read_until(int fd, const std::string& until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// One HTTPS GET from a client that verifies the chain against `trusted` (no
// CA when empty) and the address 127.0.0.1; the reply, or "" when the
// handshake failed.
std::string https_get(std::uint16_t port, const std::string& trusted, const std::string& target) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!trusted.empty()) {
        BIO* bio = BIO_new_mem_buf(trusted.data(), static_cast<int>(trusted.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
        X509_free(ca);
        BIO_free(bio);
    }
    const int fd = connect_to(port);
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    std::string reply;
    if (SSL_connect(ssl) == 1) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return reply;
}

TEST(TestKitServer, TlsChainOfTheThrowawayCaVerifiesForTheLoopbackAddress) {
    const TestCa ca;
    HttpServer server([](const Request& r, Connection& c) { c.reply(200, "text/plain", "a=" + r.query_param("a")); },
                      ServerOptions().with_tls(ca.server()).one_request_per_connection());
    EXPECT_EQ(server.origin().rfind("https://127.0.0.1:", 0), 0u);

    const std::string reply = https_get(server.port(), ca.ca_pem(), "/x?b=2&a=1");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 3), "a=1") << reply;
    EXPECT_EQ(server.hits("/x"), 1);

    // Trusting nothing, the client refuses the same chain.
    EXPECT_EQ(https_get(server.port(), "", "/x"), "");
    EXPECT_EQ(server.hits("/x"), 1);
}

TEST(TestKitServer, RequestsOnOneConnectionWithChunkedAndContinuedBodies) {
    HttpServer server([](const Request& r, Connection& c) { c.respond(200, "OK", r.method + " " + r.body); });
    const int fd = connect_to(server.port());
    const std::string first = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    ASSERT_EQ(::send(fd, first.data(), first.size(), 0), ssize_t(first.size()));
    EXPECT_NE(read_until(fd, "POST hello").find("POST hello"), std::string::npos);

    const std::string head = "PUT /p?q HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    EXPECT_EQ(read_until(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string chunks = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    ASSERT_EQ(::send(fd, chunks.data(), chunks.size(), 0), ssize_t(chunks.size()));
    EXPECT_NE(read_until(fd, "PUT abcde").find("PUT abcde"), std::string::npos);
    ::close(fd);

    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.hits("/p"), 2);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].query, "q");
    EXPECT_EQ(requests[1].header("EXPECT"), "100-continue");
}

}  // namespace
}  // namespace zefo::testing
