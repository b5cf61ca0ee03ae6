/*
 * Checks how sockets are traced to the user that owns them, first on fixed texts and then on live
 * sockets. The parser tests feed parse_tcp_table rows of the kernel's TCP tables, good and broken.
 * The fixture then opens a real loopback connection inside this process, and its tests ask the
 * socket diagnostics, the table and kernel_socket_owners about it. As both ends belong to this
 * process, the expected owner is its effective uid.
 */
#include "platform/socket_owners.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_diag.h"
#include "platform/tcp_table.h"

namespace vesk_core::platform {
namespace {

// Addresses stand in the table as 32-bit words in the machine's byte order, so on a little-endian
// machine 0100007F is 127.0.0.1. Ports are plain hex: FFD7 is 65495 and C350 is 50000.
TEST(TcpTableTest, RowsReadAsTheKernelWritesThem) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:FFD7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0 100 0 0 10 0\n"
      "   1: 0100007F:FFD7 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  4343        0 4712 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:1F90 0100007F:A1B3 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:FFD7 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  4242        0 99 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:FFD7 01 00000000:00000000 00:00000000 00000000     7        0 98 1 0 20 4 30 10 -1\n";
  const auto v4 = parse_tcp_table(tcp, AF_INET);
  ASSERT_EQ(v4.size(), 3u);
  EXPECT_EQ(v4[0].local, SocketAddress::ipv4("127.0.0.1", 65495));
  EXPECT_EQ(v4[0].remote, SocketAddress::ipv4("0.0.0.0", 0));
  EXPECT_EQ(v4[0].state, kTcpListenState);
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[1].remote, SocketAddress::ipv4("127.0.0.1", 0xA1B2));
  EXPECT_EQ(v4[1].uid, 4343u);
  EXPECT_FALSE(has_own_owner(v4[0]));  // a listener
  EXPECT_TRUE(has_own_owner(v4[1]));
  EXPECT_FALSE(has_own_owner(v4[2]));  // TIME_WAIT: uid 0 is nobody's
  EXPECT_EQ(v4[1].inode, 4712u);

  const auto v6 = parse_tcp_table(tcp6, AF_INET6);
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[0].local, SocketAddress::ipv6("::1", 65495));
  EXPECT_EQ(v6[0].uid, 4242u);
  // The words are swapped one by one: FFFF0000 gives the bytes 00 00 FF FF and 0100007F gives 7F
  // 00 00 01, which together end a mapped IPv4 address.
  EXPECT_EQ(v6[1].local, SocketAddress::ipv6("::ffff:127.0.0.1", 50000));
  EXPECT_EQ(v6[1].remote, SocketAddress::ipv6("::ffff:127.0.0.1", 65495));
  EXPECT_EQ(v6[1].uid, 7u);
}

// A row with a bad field is dropped whole, not kept with the part that could be read: 12x4 must
// not pass as uid 12.
TEST(TcpTableTest, RowsThatDoNotReadAsRowsAreLeftOut) {
  const char* const rows[] = {
      "",
      "   0: 0100007F:FFD7 00000000:0000 0A",                                                  // cut short
      "   0: 0100007F:FFD7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  12x4 0 1",  // uid
      "   0: 0100007F:FFD7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 -1",  // inode
      "   0: 0100007G:FFD7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1",  // hex
      "   0: 0100007F:FFD7F 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 1",  // port
      "   0: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1",       // no port
      "   0 0100007F:FFD7 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1",   // slot
      "   0: 00000000000000000000000001000000:FFD7 00000000:0000 0A 0:0 0:0 0 1000 0 1",        // v6 in v4
  };
  for (const char* row : rows) EXPECT_TRUE(parse_tcp_table(row, AF_INET).empty()) << row;
}

// A connection of this process to a listener of its own, as the kernel's table has them.
class KernelTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, which is why the address to connect to is read back
    // from the listener.
    auto bound = bind_loopback_listener("127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error().text();
    listener.emplace(std::move(*bound));
    client = TcpStream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const SocketAddress at = *listener->local_address();
    // One thread can connect before it accepts, because the kernel completes the handshake for a
    // listening socket by itself.
    ASSERT_EQ(::connect(client.fd(), at.raw(), at.length()), 0);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    server.emplace(std::move(*accepted));
    local = *server->local_address();
    peer = *server->peer_address();
  }

  std::optional<TcpListener> listener;
  TcpStream client{-1};
  std::optional<TcpStream> server;
  // Both are seen from the accepted end: local is also the listener's address, and peer is the
  // client's own.
  SocketAddress local;
  SocketAddress peer;
};

TEST_F(KernelTableTest, BothSourcesNameThisProcessAsTheOwnerOfThePeer) {
  // The socket sought is the client's, so its own address comes first; connection_owner below
  // takes the same pair from the server's side, the other way round.
  auto found = diag_find_socket(peer, local);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->local, peer);
  EXPECT_EQ((*found)->uid, ::geteuid());

  auto table = read_tcp_table(AF_INET);
  ASSERT_TRUE(table) << table.error().text();
  // Both ends of the connection are in the table with their addresses swapped, so a row has to
  // match on both to be the client's.
  const auto row = std::find_if(table->begin(), table->end(),
                                [&](const TcpSocketEntry& e) { return e.local == peer && e.remote == local; });
  ASSERT_NE(row, table->end());
  EXPECT_EQ(row->uid, ::geteuid());

  auto owner = kernel_socket_owners().connection_owner(local, peer);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());

  const auto listeners = kernel_socket_owners().listeners_on(local.port());
  // The accepted socket shares the listener's port but must not be counted as a listener.
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].local, local);
  EXPECT_EQ(listeners[0].uid, ::geteuid());
}

TEST_F(KernelTableTest, APeerWhoseSocketHasGoneHasNoOwner) {
  // The client closes first: its end lingers, closing, held by no program (the kernel
  // reports it as uid 0, which would pass for root's).
  client = TcpStream(-1);
  char byte;
  // A result of 0 means the client's close has arrived, so the server's end is sure to be the
  // second to close.
  EXPECT_EQ(::recv(server->fd(), &byte, 1, 0), 0);
  server.reset();
  auto owner = kernel_socket_owners().connection_owner(local, peer);
  ASSERT_FALSE(owner) << *owner;
  EXPECT_EQ(owner.error(), "its socket is gone");
  // Neither the other direction nor a listener's address is taken for the peer.
  EXPECT_FALSE(kernel_socket_owners().connection_owner(peer, local));
  EXPECT_FALSE(kernel_socket_owners().connection_owner(SocketAddress::ipv4("0.0.0.0", 0), local));
}

}  // namespace
}  // namespace vesk_core::platform
