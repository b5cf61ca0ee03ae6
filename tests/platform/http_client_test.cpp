/*
 * Exercises the HTTP client against an HTTPS server on the loopback interface, using certificates
 * from a test authority made anew in each test. client_trusting hands the client that authority's
 * file together with the limits a test wants to reach. Refusals and time-outs come back as errors,
 * whereas a status such as 404 counts as a successful exchange.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "support/loopback_https_server.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using vesk_test::CannedResponse;
using vesk_test::LoopbackHttpsServer;
using vesk_test::TestPki;

vesk_core::platform::HttpClient client_trusting(const TestPki& pki, vesk_core::util::Duration total = 5s,
                                            std::size_t max_body = 1 << 20) {
  vesk_core::platform::HttpClientOptions options;
  options.ca_file = pki.ca_file();
  options.total_timeout = total;
  options.max_body_bytes = max_body;
  auto client = vesk_core::platform::create_http_client(options);
  EXPECT_TRUE(client);
  return std::move(*client);
}

TEST(HttpClient, GetAndPostAgainstATrustedServer) {
  TestPki pki;
  LoopbackHttpsServer server(pki.issue("localhost"));
  server.route("GET", "/v/1/api/app-info", {200, R"({"version":"1.13.1"})"});
  server.route("POST", "/restart", {202, "ok"});
  auto client = client_trusting(pki);

  auto got = client.get(server.url("/v/1/api/app-info"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"version":"1.13.1"})");

  auto posted = client.post(server.url("/restart"), "{}");
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 202);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].method, "POST");
  EXPECT_EQ(server.requests()[1].body, "{}");

  auto missing = client.get(server.url("/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
  TestPki pki;
  // The certificate carries the right host name, so the missing chain to the trusted authority is
  // what makes the request fail.
  LoopbackHttpsServer server(TestPki::self_signed("localhost"));
  server.route("GET", "/", {200, "secret"});
  auto client = client_trusting(pki);
  auto got = client.get(server.url("/"));
  ASSERT_FALSE(got);
  // The TLS handshake fails before any HTTP is sent, so the server has no request to record.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, SilentServerEndsAtTheTotalTimeOut) {
  TestPki pki;
  LoopbackHttpsServer server(pki.issue("localhost"));
  server.route("GET", "/slow", CannedResponse{200, "", true});
  // The client may spend 300 ms in all. The bound of 5 s below is loose on purpose, so that a busy
  // machine does not fail the test.
  auto client = client_trusting(pki, 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = client.get(server.url("/slow"));
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpClient, OversizedBodyAndPlainHttpAreRefused) {
  TestPki pki;
  LoopbackHttpsServer server(pki.issue("localhost"));
  server.route("GET", "/big", {200, std::string(5000, 'x')});
  // A limit of 1000 bytes against a body of 5000: the result is an error, not a body cut to fit.
  auto client = client_trusting(pki, 5s, 1000);
  auto got = client.get(server.url("/big"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "response body exceeds 1000 bytes");
  EXPECT_FALSE(client.get("http://localhost:" + std::to_string(server.port()) + "/big"));
}

}  // namespace
