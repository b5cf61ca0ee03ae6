#include "server/websocket_server/listener.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <map>

#include "support/fake_ui_events.h"
#include "support/log_capture.h"

namespace vesk_core::server::websocket_server {
namespace {

using logger::Level;
using platform::SocketError;

// A listener on a free ephemeral loopback port: what a scripted bind that succeeds yields.
platform::TcpListener ephemeral_listener() {
  auto listener = platform::bind_loopback_listener("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  return std::move(*listener);
}

class ListenerPortTableTest : public ::testing::Test {
 protected:
  // Each port fails with its scripted error or, when it has none, binds.
  std::optional<platform::TcpListener> bind(std::vector<std::uint16_t> ports) {
    ListenerFactory factory = [this](std::string_view host, std::uint16_t port)
        -> util::Expected<platform::TcpListener, SocketError> {
      EXPECT_EQ(host, "localhost");
      tried.push_back(port);
      if (auto failure = script.find(port); failure != script.end()) return util::unexpected(failure->second);
      return ephemeral_listener();
    };
    return bind_server_listener(ports, "localhost", factory, ui.proxy());
  }

  std::map<std::uint16_t, SocketError> script;
  std::vector<std::uint16_t> tried;
  vesk_test::FakeUiEvents ui;
  vesk_test::LogCapture logs;
};

TEST_F(ListenerPortTableTest, TheFirstPortInUseFallsBackToTheSecond) {
  script.emplace(65495, SocketError::os(EADDRINUSE));
  EXPECT_TRUE(bind({65495, 60243}));
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Unable to start TCP listener (port = 65495): 'Address already in use (os error 98)'"});
  EXPECT_EQ(logs.messages(Level::Info), std::vector<std::string>{"Server listening on addr localhost:60243"});
  EXPECT_TRUE(ui.events().empty());
}

TEST_F(ListenerPortTableTest, AFreeFirstPortIsTheOnlyOneTried) {
  EXPECT_TRUE(bind({65495, 60243}));
  EXPECT_EQ(tried, std::vector<std::uint16_t>{65495});
}

TEST_F(ListenerPortTableTest, WhenNoPortBindsTheTrayIsToldWhy) {
  const SocketError in_use = SocketError::os(EADDRINUSE);
  const SocketError unknown_host = SocketError::resolver(EAI_NONAME);
  const SocketError denied = SocketError::os(EACCES);
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint16_t, SocketError>> failures;
    UiErrorKind kind;
  } cases[] = {
      {"both in use", {{65495, in_use}, {60243, in_use}}, UiErrorKind::PortsInUse},
      {"name not resolvable", {{65495, unknown_host}, {60243, unknown_host}}, UiErrorKind::DNSLookup},
      {"unresolvable and in use", {{65495, unknown_host}, {60243, in_use}}, UiErrorKind::DNSLookup},
      {"in use and denied", {{65495, in_use}, {60243, denied}}, UiErrorKind::Other},
      {"no address", {{65495, SocketError::no_addresses("could not resolve to any addresses")},
                      {60243, in_use}}, UiErrorKind::Other},
  };
  std::size_t posted = 0;
  for (const Case& c : cases) {
    script.clear();
    logs.clear();
    for (const auto& [port, error] : c.failures) script.emplace(port, error);
    EXPECT_FALSE(bind({65495, 60243})) << c.name;
    EXPECT_EQ(logs.messages(Level::Warn).size(), 2u) << c.name;
    EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Unable to start TCP listener"}) << c.name;
    const auto events = ui.events();  // every event so far
    ASSERT_EQ(events.size(), ++posted) << c.name;
    EXPECT_EQ(events.back(), UiEvent::HandlerError(c.kind)) << c.name;
  }
}

TEST_F(ListenerPortTableTest, AnEmptyPortListReportsOther) {
  EXPECT_FALSE(bind({}));
  EXPECT_TRUE(logs.messages(Level::Warn).empty());
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Unable to start TCP listener"});
  EXPECT_EQ(ui.events(), std::vector<UiEvent>{UiEvent::HandlerError(UiErrorKind::Other)});
}

TEST_F(ListenerPortTableTest, AClosedTrayLoopDoesNotMatter) {
  ui.close();
  script.emplace(65495, SocketError::os(EADDRINUSE));
  EXPECT_FALSE(bind({65495}));
  EXPECT_EQ(logs.messages(Level::Error).size(), 1u);
}

TEST(LoopbackListenerTest, APortInUseIsReportedAsSuch) {
  platform::TcpListener first = ephemeral_listener();
  const std::uint16_t port = first.local_address()->port();
  auto second = platform::bind_loopback_listener("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_address_in_use());
  EXPECT_EQ(listener_failure_kind({second.error()}), UiErrorKind::PortsInUse);
}

TEST(LoopbackListenerTest, OnlyLoopbackAddressesAreBound) {
  auto listener = platform::bind_loopback_listener("localhost", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  EXPECT_TRUE(listener->local_address()->is_loopback());

  auto outside = platform::bind_loopback_listener("0.0.0.0", 0);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "could not resolve to any loopback addresses");
}

TEST(SocketAddressTest, TextAndIdentity) {
  EXPECT_EQ(platform::SocketAddress::ipv4("127.0.0.1", 5000).to_string(), "127.0.0.1:5000");
  EXPECT_EQ(platform::SocketAddress::ipv6("::1", 5000).to_string(), "[::1]:5000");
  EXPECT_EQ(platform::SocketAddress::ipv4("127.0.0.1", 5000), platform::SocketAddress::ipv4("127.0.0.1", 5000));
  EXPECT_FALSE(platform::SocketAddress::ipv4("127.0.0.1", 5000) == platform::SocketAddress::ipv4("127.0.0.1", 5001));
  EXPECT_FALSE(platform::SocketAddress::ipv6("::1", 5000) == platform::SocketAddress::ipv4("127.0.0.1", 5000));
}

TEST(SocketErrorTest, DebugTextGivesCodeKindAndMessage) {
  EXPECT_EQ(fmt::format("{}", util::dbg(SocketError::os(EMFILE))),
            "Os { code: 24, kind: EMFILE, message: \"Too many open files\" }");
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
