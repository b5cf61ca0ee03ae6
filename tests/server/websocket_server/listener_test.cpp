#include "server/websocket_server/listener.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "support/fake_socket_owners.h"
#include "support/fake_ui_events.h"
#include "support/log_capture.h"

namespace vesk_core::server::websocket_server {
namespace {

using logger::Level;
using platform::SocketError;

// A listener on a free ephemeral loopback port: what a scripted bind that succeeds yields.
platform::TcpListener ephemeral_listener() {
  // Port 0 lets the kernel choose a free port, so tests do not depend on fixed ports being
  // available.
  auto listener = platform::bind_loopback_listener("127.0.0.1", 0);
  // A helper that returns a value cannot use ASSERT, so a failed bind is thrown and fails the
  // running test.
  if (!listener) throw std::runtime_error(listener.error().text());
  return std::move(*listener);
}

// Runs bind_server_listener against scripted failures and records everything it touches. Unless a
// test adds entries to owners, no holder of a port is known and a failed port leaves a single
// Warn.
class ListenerPortTableTest : public ::testing::Test {
 protected:
  // Each port fails with its scripted error or, when it has none, binds.
  std::optional<platform::TcpListener> bind(std::vector<std::uint16_t> ports) {
    ListenerFactory factory = [this](std::string_view host, std::uint16_t port)
        -> util::Expected<platform::TcpListener, SocketError> {
      EXPECT_EQ(host, "localhost");
      // Recorded before the script is consulted, so failed attempts are listed too.
      tried.push_back(port);
      if (auto failure = script.find(port); failure != script.end()) return util::unexpected(failure->second);
      // The listener sits on a port of its own, not the requested one; log lines that name the
      // requested port therefore show what was asked for, not where this socket is.
      return ephemeral_listener();
    };
    return bind_server_listener(ports, "localhost", factory, ui.proxy(), owners);
  }

  vesk_test::FakeSocketOwners owners;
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
  // A fallback that succeeds is logged but not reported to the tray.
  EXPECT_TRUE(ui.events().empty());
}

TEST_F(ListenerPortTableTest, WhoHoldsAPortInUseIsLoggedWhereKnown) {
  script.emplace(65495, SocketError::os(EADDRINUSE));
  script.emplace(60243, SocketError::os(EADDRINUSE));
  // Both loopback addresses of the first port have a known holder, and each gets its own line
  // right after that port's failure. Nothing is registered for 60243, so its failure stands alone,
  // and the entry for 8080 must not show up.
  owners.listen(platform::SocketAddress::ipv4("127.0.0.1", 65495), 4343);
  owners.listen(platform::SocketAddress::ipv6("::1", 65495), 4343);
  owners.listen(platform::SocketAddress::ipv4("127.0.0.1", 8080), 4343);  // another port
  EXPECT_FALSE(bind({65495, 60243}));
  EXPECT_EQ(logs.messages(Level::Warn),
            (std::vector<std::string>{"Unable to start TCP listener (port = 65495): 'Address already in use (os error 98)'",
                                      "Port 65495 is held at 127.0.0.1:65495 by uid 4343",
                                      "Port 65495 is held at [::1]:65495 by uid 4343",
                                      "Unable to start TCP listener (port = 60243): 'Address already in use (os error 98)'"}));
  EXPECT_EQ(ui.events(), std::vector<UiEvent>{UiEvent::HandlerError(UiErrorKind::PortsInUse)});
}

TEST_F(ListenerPortTableTest, AFreeFirstPortIsTheOnlyOneTried) {
  EXPECT_TRUE(bind({65495, 60243}));
  EXPECT_EQ(tried, std::vector<std::uint16_t>{65495});
}

// The failures of all ports are reduced to one kind. PortsInUse needs every port to be in use; a
// failed name lookup wins over a port in use; a denied port or a name without addresses beside a
// port in use gives Other.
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
  // The script and the logs are cleared for each case, but the tray events pile up, so the third
  // case must find exactly three and only the last one belongs to it.
  std::size_t posted = 0;
  for (const Case& c : cases) {
    script.clear();
    logs.clear();
    for (const auto& [port, error] : c.failures) script.emplace(port, error);
    EXPECT_FALSE(bind({65495, 60243})) << c.name;
    // One Warn per port, as no holders are registered; the single Error follows for the whole
    // list.
    EXPECT_EQ(logs.messages(Level::Warn).size(), 2u) << c.name;
    EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Unable to start TCP listener"}) << c.name;
    const auto events = ui.events();  // every event so far
    ASSERT_EQ(events.size(), ++posted) << c.name;
    EXPECT_EQ(events.back(), UiEvent::HandlerError(c.kind)) << c.name;
  }
}

// With no port there is no attempt to warn about, yet the overall failure is still logged and
// posted.
TEST_F(ListenerPortTableTest, AnEmptyPortListReportsOther) {
  EXPECT_FALSE(bind({}));
  EXPECT_TRUE(logs.messages(Level::Warn).empty());
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Unable to start TCP listener"});
  EXPECT_EQ(ui.events(), std::vector<UiEvent>{UiEvent::HandlerError(UiErrorKind::Other)});
}

TEST_F(ListenerPortTableTest, AClosedTrayLoopDoesNotMatter) {
  // Closed before the bind, so the failure has nobody to go to; the call must still return empty
  // and log its Error.
  ui.close();
  script.emplace(65495, SocketError::os(EADDRINUSE));
  EXPECT_FALSE(bind({65495}));
  EXPECT_EQ(logs.messages(Level::Error).size(), 1u);
}

TEST(LoopbackListenerTest, APortInUseIsReportedAsSuch) {
  // Stays in scope to the end of the test, which keeps the port taken while the second bind is
  // tried.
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
  auto v4 = platform::bind_loopback_listener("127.0.0.1", 0);
  ASSERT_TRUE(v4) << v4.error().text();
  // The literal address yields exactly one local address, whereas localhost may yield two.
  EXPECT_EQ(v4->local_addresses(), std::vector{platform::SocketAddress::ipv4("127.0.0.1", v4->local_address()->port())});

  // The wildcard address is turned down for not being loopback, with its own error text rather
  // than one from the system.
  auto outside = platform::bind_loopback_listener("0.0.0.0", 0);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "could not resolve to any loopback addresses");
}

// Where the kernel has IPv6 on loopback: a socket of another program held at [::1]:port.
std::optional<platform::TcpStream> ipv6_loopback_socket(std::uint16_t port, bool listening) {
  platform::TcpStream socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto at = platform::SocketAddress::ipv6("::1", port);
  const int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // An empty result can mean that the kernel has no IPv6 or that the port is taken. The tests use
  // it both ways: with port 0 as a probe for IPv6, with a given port as a check that the address
  // is occupied.
  if (socket.fd() < 0 || ::bind(socket.fd(), at.raw(), at.length()) != 0) return std::nullopt;
  if (listening && ::listen(socket.fd(), 1) != 0) return std::nullopt;
  return socket;
}

// The address decides the socket family, so one helper serves both IPv4 and IPv6.
platform::TcpStream connect_to(const platform::SocketAddress& at) {
  platform::TcpStream client(::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.fd(), at.raw(), at.length()), 0) << at.to_string();
  return client;
}

TEST(LoopbackListenerTest, LocalhostIsHeldAtBothLoopbackAddressesAndServedFromBoth) {
  if (!ipv6_loopback_socket(0, false)) GTEST_SKIP() << "no IPv6 on loopback here";
  auto listener = platform::bind_loopback_listener("localhost", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::uint16_t port = listener->local_address()->port();
  const auto v4 = platform::SocketAddress::ipv4("127.0.0.1", port);
  const auto v6 = platform::SocketAddress::ipv6("::1", port);
  EXPECT_EQ(listener->local_addresses(), (std::vector{v4, v6}));
  // Neither address is left for another program, and ::1 takes no IPv4 peer.
  EXPECT_FALSE(platform::bind_loopback_listener("127.0.0.1", port));
  EXPECT_FALSE(ipv6_loopback_socket(port, false));

  for (int round = 0; round < 2; ++round) {
    // The kernel completes these connects from the listen queue before accept is called, so one
    // thread can play both sides. The second round shows that both addresses are still served
    // after the first.
    platform::TcpStream a = connect_to(v6);
    platform::TcpStream b = connect_to(v4);
    platform::TcpStream c = connect_to(v6);
    std::vector<bool> ipv6_peers;
    for (int i = 0; i < 3; ++i) {
      auto accepted = listener->accept();
      ASSERT_TRUE(accepted) << accepted.error().text();
      ipv6_peers.push_back(accepted->peer_address()->is_ipv6());
    }
    // The order of accepts across the two addresses is not fixed, so the flags are sorted: one
    // IPv4 peer comes first, then the two IPv6 peers.
    std::sort(ipv6_peers.begin(), ipv6_peers.end());
    EXPECT_EQ(ipv6_peers, (std::vector<bool>{false, true, true}));
  }
}

TEST(LoopbackListenerTest, APortHalfTakenIsTakenAndNothingIsHeldOfIt) {
  if (!ipv6_loopback_socket(0, false)) GTEST_SKIP() << "no IPv6 on loopback here";
  for (const bool ipv6_taken : {true, false}) {
    SCOPED_TRACE(ipv6_taken ? "[::1] taken" : "127.0.0.1 taken");
    // The holders live outside the branches so that one half of the port stays occupied for the
    // whole pass.
    std::optional<platform::TcpStream> v6_holder;
    std::optional<platform::TcpListener> v4_holder;
    std::uint16_t port = 0;
    if (ipv6_taken) {
      v6_holder = ipv6_loopback_socket(0, true);
      ASSERT_TRUE(v6_holder);
      port = v6_holder->local_address()->port();
    } else {
      v4_holder.emplace(ephemeral_listener());
      port = v4_holder->local_address()->port();
    }
    auto listener = platform::bind_loopback_listener("localhost", port);
    // Holding only the free half does not count as success: the whole bind must fail as a port in
    // use, which lets the caller move on to its next port.
    ASSERT_FALSE(listener);
    EXPECT_TRUE(listener.error().is_address_in_use()) << listener.error().text();
    // The free half was let go again.
    if (ipv6_taken) {
      EXPECT_TRUE(platform::bind_loopback_listener("127.0.0.1", port));
    } else {
      EXPECT_TRUE(ipv6_loopback_socket(port, true));
    }
  }
}

TEST(SocketAddressTest, TextAndIdentity) {
  EXPECT_EQ(platform::SocketAddress::ipv4("127.0.0.1", 5000).to_string(), "127.0.0.1:5000");
  EXPECT_EQ(platform::SocketAddress::ipv6("::1", 5000).to_string(), "[::1]:5000");
  EXPECT_EQ(platform::SocketAddress::ipv4("127.0.0.1", 5000), platform::SocketAddress::ipv4("127.0.0.1", 5000));
  EXPECT_FALSE(platform::SocketAddress::ipv4("127.0.0.1", 5000) == platform::SocketAddress::ipv4("127.0.0.1", 5001));
  // The same port on the other address family is a different address.
  EXPECT_FALSE(platform::SocketAddress::ipv6("::1", 5000) == platform::SocketAddress::ipv4("127.0.0.1", 5000));
}

TEST(SocketErrorTest, DebugTextGivesCodeKindAndMessage) {
  // On Linux EMFILE is 24; this debug form carries the symbolic name, unlike the plain text used
  // in the port warnings.
  EXPECT_EQ(fmt::format("{}", util::dbg(SocketError::os(EMFILE))),
            "Os { code: 24, kind: EMFILE, message: \"Too many open files\" }");
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
