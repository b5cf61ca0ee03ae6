// The test HTTPS server outlives its clients' early departures: a client that closes
// right after its handshake leaves the server writing its session tickets to a closed
// connection, which must not end the test process.
#include "support/loopback_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/http_client.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;

// Connects, completes the handshake and closes at once, reading nothing.
bool handshake_and_leave(SSL_CTX* ctx, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool done = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  }
  ::close(fd);
  return done;
}

TEST(LoopbackHttpsServer, ClientsThatLeaveRightAfterTheHandshakeDoNotEndTheProcess) {
  vesk_test::TestPki pki;
  vesk_test::LoopbackHttpsServer server(pki.issue("localhost"));
  server.route("GET", "/", {200, "still here"});
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(handshake_and_leave(ctx, server.port()));
  SSL_CTX_free(ctx);

  vesk_core::platform::HttpClientOptions options;
  options.ca_file = pki.ca_file();
  auto client = vesk_core::platform::create_http_client(options);
  ASSERT_TRUE(client);
  auto got = client->get(server.url("/"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "still here");
}

}  // namespace
