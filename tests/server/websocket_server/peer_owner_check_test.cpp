/*
 * Checks that a connection is admitted only when the peer's socket belongs to the service's own
 * uid, and how refusals are logged. The fake owner table says who holds each peer address, and the
 * fake clock sets the time passed to every admit call, since repeated Warns are held back for a
 * minute.
 */
#include "server/websocket_server/peer_owner_check.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/fake_socket_owners.h"
#include "support/log_capture.h"

namespace vesk_core::server::websocket_server {
namespace {

using logger::Level;
using platform::SocketAddress;
using namespace std::chrono_literals;

const SocketAddress kServer = SocketAddress::ipv4("127.0.0.1", 65495);

class PeerOwnerCheckTest : public ::testing::Test {
 protected:
  bool admit(const SocketAddress& peer) { return check.admit(kServer, peer, clock.now()); }

  vesk_test::FakeSocketOwners owners;
  vesk_test::FakeClock clock;
  vesk_test::LogCapture logs;
  // Comes after owners, which it is constructed with; 4242 plays the service's own uid.
  PeerOwnerCheck check{owners, 4242};
};

TEST_F(PeerOwnerCheckTest, OnlyTheServicesOwnUidIsLetIn) {
  const SocketAddress own = SocketAddress::ipv4("127.0.0.1", 40001);
  const SocketAddress own_v6 = SocketAddress::ipv6("::1", 40002);
  const SocketAddress stranger = SocketAddress::ipv4("127.0.0.1", 40003);
  const SocketAddress root = SocketAddress::ipv6("::1", 40004);
  // Never registered in owners, so its uid is unknown, and that is refused just like a foreign
  // uid. Root gets no exception either.
  const SocketAddress gone = SocketAddress::ipv4("127.0.0.1", 40005);
  owners.own(own, 4242);
  owners.own(own_v6, 4242);
  owners.own(stranger, 4343);
  owners.own(root, 0);
  struct Case {
    SocketAddress peer;
    bool admitted;
    std::string warn;
  } cases[] = {
      {own, true, ""},
      {own_v6, true, ""},
      {stranger, false,
       "Refused the connection from 127.0.0.1:40003: its socket belongs to uid 4343, not to this service's uid 4242"},
      {root, false, "Refused the connection from [::1]:40004: its socket belongs to uid 0, not to this service's uid 4242"},
      {gone, false, "Refused the connection from 127.0.0.1:40005: the owner of its socket is unknown (its socket is gone)"},
  };
  for (const Case& c : cases) {
    logs.clear();
    clock.advance(2min);  // each refusal in a minute of its own
    EXPECT_EQ(admit(c.peer), c.admitted) << c.peer.to_string();
    EXPECT_EQ(logs.messages(Level::Warn), c.warn.empty() ? std::vector<std::string>{} : std::vector{c.warn}) << c.peer.to_string();
    // The lookup names both ends of the connection, the server's address first.
    EXPECT_EQ(owners.asked().back(), std::make_pair(kServer, c.peer));
  }
}

TEST_F(PeerOwnerCheckTest, RefusalsAreWarnedOnceAMinuteWithTheCountHeldBack) {
  const SocketAddress stranger = SocketAddress::ipv4("127.0.0.1", 40003);
  owners.own(stranger, 4343);
  // The first refusal is logged at 0 s; the other 49, at 1 to 49 s, are only counted. The clock
  // then stands at 50 s.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(admit(stranger));
    clock.advance(1s);
  }
  // An unknown owner is paced on its own: the stranger's Warns do not hide it.
  EXPECT_FALSE(admit(SocketAddress::ipv4("127.0.0.1", 40009)));
  ASSERT_EQ(logs.messages(Level::Warn).size(), 2u);
  const SocketAddress own = SocketAddress::ipv4("127.0.0.1", 40010);
  owners.own(own, 4242);
  // This brings the clock to 60 s. The held-back count is written even though the connection that
  // triggers it is admitted, so it does not wait for another refusal.
  clock.advance(10s);  // the stranger's minute is over: the next connection reports it
  EXPECT_TRUE(admit(own));
  const auto warns = logs.messages(Level::Warn);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_TRUE(warns[0].find("uid 4343") != std::string::npos) << warns[0];
  EXPECT_TRUE(warns[1].find("is unknown") != std::string::npos) << warns[1];
  EXPECT_TRUE(warns[2].ends_with("uid 4242 (49 similar lines suppressed)")) << warns[2];
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
