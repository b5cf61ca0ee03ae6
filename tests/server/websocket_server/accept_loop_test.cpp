#include "server/websocket_server/accept_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

#include "support/log_capture.h"

namespace vesk_core::server::websocket_server {
namespace {

using logger::Level;

class AcceptOneTest : public ::testing::Test {
 protected:
  // A client socket connected to the listener.
  platform::TcpStream connect_client() {
    platform::TcpStream client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.local_address()->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
  }
  // True when the server closed the connection without sending a byte.
  static bool closed_silently(const platform::TcpStream& client) {
    char byte;
    return ::recv(client.fd(), &byte, 1, 0) == 0;
  }

  platform::TcpListener listener = std::move(*platform::bind_loopback_listener("127.0.0.1", 0));
  std::pair<util::Sender<Command>, util::Receiver<Command>> commands = util::channel<Command>();
  ServerState state;
  vesk_test::LogCapture logs;
};

TEST_F(AcceptOneTest, AConnectionWhoseThreadCannotStartIsRefusedAndLogged) {
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  options->spawn = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  platform::TcpStream client = connect_client();
  accept_one(listener, commands.first, state, options);
  EXPECT_TRUE(closed_silently(client));
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Unable to start a thread for the connection from 127.0.0.1:")) << errors[0];
  EXPECT_EQ(state.active_client_count(), 0u);
}

TEST_F(AcceptOneTest, AFailedTlsConfigurationClosesTheConnectionBeforeAnyByte) {
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  options->spawn = [](std::function<void()> body) { body(); };
  options->build_tls_config = [] { return vesk::Result<tls::TlsServerConfig>(vesk::fail(vesk::from_io_error("no private key found"))); };
  platform::TcpStream client = connect_client();
  accept_one(listener, commands.first, state, options);
  EXPECT_TRUE(closed_silently(client));
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Failed to build TLS config: SystemIoError(\"no private key found\")"});
  const auto infos = logs.messages(Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("Received CONNECT event, from addr: 127.0.0.1:")) << infos[0];
  EXPECT_TRUE(logs.contains(Level::Debug, "Set stream 'NODELAY' property"));
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
