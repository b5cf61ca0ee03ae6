#include "server/websocket_server/tls_websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "clocks/real_clock.h"
#include "server/tls/cert_chain_provider.h"
#include "support/test_pki.h"

namespace vesk_core::server::websocket_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A WebSocket client over TLS that trusts the test's CA.
class Client {
 public:
  Client(std::uint16_t port, const std::string& ca_pem) : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.add_certificate_authority(asio::buffer(ca_pem));
    tls_.set_verify_mode(asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.handshake("localhost:" + std::to_string(port), "/");
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  // Drops the connection without a close frame.
  void cut() { beast::get_lowest_layer(ws_).close(); }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws_;
};

// The real TLS WebSocket connection of one client, accepted on a loopback port.
class TlsWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk_test::TestPki pki;
    const vesk_test::PemPair leaf = pki.issue("localhost");
    tls::TlsSettings settings;
    settings.local_host_name = "localhost";
    settings.identity = {leaf.private_key, leaf.certificate + pki.ca().certificate};
    tls::CertChainProvider provider(std::move(settings));
    auto config = provider.build_tls_config();
    ASSERT_TRUE(config);
    auto listener = platform::bind_loopback_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    std::thread connecting(
        [this, port = listener->local_address()->port(), ca = pki.ca().certificate] { client = std::make_unique<Client>(port, ca); });
    auto socket = listener->accept();
    ASSERT_TRUE(socket);
    auto accepted = accept_tls_websocket(std::move(*socket), *config, HandshakeOptions{});
    connecting.join();
    ASSERT_TRUE(accepted) << accepted.error().text;
    connection = std::move(*accepted);
  }
  void TearDown() override {
    connection.reset();
    if (client) client->cut();
  }

  // How long a wait of at most `timeout` took.
  Clock::duration timed_wait(util::Duration timeout) {
    const auto start = Clock::now();
    connection->wait(timeout, clocks::real_clock());
    return Clock::now() - start;
  }

  std::unique_ptr<Client> client;
  std::unique_ptr<ClientConnection> connection;
};

// A wake ends the wait it comes before or during, once: the wait after it lasts its
// whole time (a wake that stayed pending would make every wait end at once, a client
// thread polling without pause).
TEST_F(TlsWebSocketTest, AWakeEndsOneWaitWhetherItComesBeforeOrDuringIt) {
  connection->wake();
  EXPECT_LT(timed_wait(60s), 30s);
  EXPECT_GE(timed_wait(50ms), 40ms);
  std::thread waking([this] {
    std::this_thread::sleep_for(20ms);
    connection->wake();
  });
  EXPECT_LT(timed_wait(60s), 30s);
  waking.join();
  EXPECT_GE(timed_wait(50ms), 40ms);
}

TEST_F(TlsWebSocketTest, AMessageFromTheClientEndsTheWaitAndIsRead) {
  ASSERT_EQ(connection->read_message().status, ReadResult::Status::WouldBlock);
  client->send(R"({"type":"VeskVersion"})");
  std::optional<IncomingMessage> message;
  for (int waits = 0; waits < 100 && !message; ++waits) {
    EXPECT_LT(timed_wait(60s), 30s);
    ReadResult read = connection->read_message();
    ASSERT_NE(read.status, ReadResult::Status::Failed) << read.error;
    if (read.status == ReadResult::Status::Message) message = std::move(read.message);
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, IncomingMessage::Kind::Text);
  EXPECT_EQ(message->payload, R"({"type":"VeskVersion"})");
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
