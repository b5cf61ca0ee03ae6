/*
 * Drives accept_one with real loopback connections and checks how each ends: kept waiting, dropped
 * for a newer one, or closed after a failure. The tests step in through AcceptOptions: they
 * replace spawn to run the connection's body inline, keep its thread or throw, and
 * build_tls_config to supply or refuse a configuration. With an inline spawn the connection is
 * finished when accept_one returns, so its results can be read at once; with real threads the test
 * has to poll. PendingHandshakes and TlsFailureLog are also tested by themselves.
 */
#include "server/websocket_server/accept_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "server/tls/cert_chain_provider.h"
#include "server/websocket_server/server.h"
#include "support/fake_socket_owners.h"
#include "support/fake_ui_events.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"
#include "wire/command.h"

namespace vesk_core::server::websocket_server {
namespace {

using logger::Level;

class AcceptOneTest : public ::testing::Test {
 protected:
  // The connections' threads end before what they use goes: the server state, the log
  // capture, and OpenSSL's per-thread state, freed only as a thread ends.
  ~AcceptOneTest() override {
    // The destructor's body runs before the members are destroyed. A join returns only once the
    // connection's thread has ended; the client sockets are locals of the test body and closed by
    // now, so no handshake waits for a peer that is still there.
    for (std::thread& thread : threads) thread.join();
  }

  // The server's options, its connection threads kept to be joined.
  std::shared_ptr<AcceptOptions> joined_accept_options() {
    auto options = std::make_shared<AcceptOptions>(default_accept_options());
    // Captures the fixture, so these options must not be used after it is gone.
    options->spawn = [this](std::function<void()> body) { threads.emplace_back(std::move(body)); };
    return options;
  }

  // A client socket connected to the listener.
  platform::TcpStream connect_client() {
    platform::TcpStream client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.local_address()->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection from the listen backlog, so connect returns before
    // accept_one is called. That lets one thread play both sides.
    EXPECT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
  }
  // True when the server closed the connection without sending a byte.
  static bool closed_silently(const platform::TcpStream& client) {
    char byte;
    // recv waits for the end of the stream and returns 0 for it. A received byte gives 1 and a
    // reset gives -1; neither counts as a silent close.
    return ::recv(client.fd(), &byte, 1, 0) == 0;
  }
  // Waits (generously) for a log line to appear.
  bool eventually_logged(Level level, const std::string& prefix) {
    // 2000 rounds of 10 ms, so about 20 seconds at most. A line that is already there is found in
    // the first round.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& message : logs.messages(level)) {
        if (message.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Port 0 lets the system pick a free port, which connect_client reads back from the listener.
  platform::TcpListener listener = std::move(*platform::bind_loopback_listener("127.0.0.1", 0));
  std::pair<util::Sender<wire::Command>, util::Receiver<wire::Command>> commands = util::channel<wire::Command>();
  ServerState state;
  std::shared_ptr<PendingHandshakes> pending = std::make_shared<PendingHandshakes>(kMaxPendingHandshakes);
  vesk_test::LogCapture logs;
  std::vector<std::thread> threads;
};

// A client that never starts its handshake; the server's TLS configuration is real.
tls::TlsSettings throwaway_identity() {
  // The authority ends with this function; the settings carry the key and the chain as PEM text.
  vesk_test::TestPki pki;
  const vesk_test::PemPair leaf = pki.issue("localhost");
  tls::TlsSettings settings;
  settings.local_host_name = "localhost";
  settings.identity = {leaf.private_key, leaf.certificate + pki.ca().certificate};
  return settings;
}

TEST_F(AcceptOneTest, ANewConnectionBeyondThePendingHandshakesEndsTheOldest) {
  // Static, because the connection threads are joined in the fixture's destructor, after the
  // locals of the test body are gone, and may use the provider until then.
  static tls::CertChainProvider provider(throwaway_identity());
  auto options = joined_accept_options();
  options->build_tls_config = [] { return provider.build_tls_config(); };
  options->handshake.deadline = std::chrono::minutes(5);  // only the drop ends a handshake here
  options->max_pending_handshakes = 2;
  // The limit is set twice, here and in the options, and both have to agree. The first two clients
  // fit, and accepting the third ends the oldest.
  pending = std::make_shared<PendingHandshakes>(2);

  platform::TcpStream first = connect_client();
  ASSERT_TRUE(accept_one(listener, commands.first, state, pending, options));
  platform::TcpStream second = connect_client();
  ASSERT_TRUE(accept_one(listener, commands.first, state, pending, options));
  platform::TcpStream third = connect_client();
  ASSERT_TRUE(accept_one(listener, commands.first, state, pending, options));

  EXPECT_TRUE(closed_silently(first));  // at once, long before its deadline
  EXPECT_TRUE(eventually_logged(Level::Warn, "From incoming connection: 127.0.0.1:"));
  // One warning only: the second and third clients are still in their handshakes, and with a
  // deadline of five minutes neither has timed out.
  const auto warns = logs.messages(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with(", handshake error: ended for a newer connection (2 handshakes pending)"))
      << warns[0];
  EXPECT_EQ(pending->size(), 2u);

  // A peer that gives up ends its own handshake, and makes room.
  second = platform::TcpStream(-1);
  for (int i = 0; i < 2000 && pending->size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pending->size(), 1u);
  third = platform::TcpStream(-1);
  // The three warnings are one for the drop and one for each client that left. Once they are all
  // logged the count has to be 0 already, so a handshake must leave the pending set before its
  // line is written.
  for (int i = 0; i < 2000 && logs.messages(Level::Warn).size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pending->size(), 0u);
}

TEST(PendingHandshakes, TheOldestIsShutDownAndReportedAsDroppedOnce) {
  // In each pair index 0 is the server's end and index 1 the peer's.
  int a[2], b[2], c[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
  PendingHandshakes pending(2);
  const auto ta = pending.add(a[0]), tb = pending.add(b[0]);
  ASSERT_TRUE(ta && tb);
  ::close(a[0]);  // the handshake's own descriptor may go first: the watch holds the socket
  // With a limit of 2, this third entry pushes out the first.
  const auto tc = pending.add(c[0]);
  ASSERT_TRUE(tc);
  char byte;
  EXPECT_EQ(::recv(a[1], &byte, 1, 0), 0);  // the peer of the oldest sees the end
  // finish returns true for a handshake that was dropped, and only the first time it is asked. tb
  // was not dropped, so it gives false and simply leaves the set, with tc as the one entry left.
  EXPECT_TRUE(pending.finish(*ta));
  EXPECT_FALSE(pending.finish(*ta));
  EXPECT_FALSE(pending.finish(*tb));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_EQ(::send(c[1], "x", 1, MSG_DONTWAIT), 1);  // the others untouched
  for (int fd : {a[1], b[0], b[1], c[0], c[1]}) ::close(fd);
}

TEST_F(AcceptOneTest, AFailedAcceptIsReportedForTheBackOff) {
  // listen was never called on this socket, so accept fails at once instead of waiting.
  platform::TcpListener not_listening(platform::TcpStream(::socket(AF_INET, SOCK_STREAM, 0)));
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  // false tells the caller to wait before the next try. Running out of memory for a single
  // connection, as in the next test, gives true instead, so it does not slow down the others.
  EXPECT_FALSE(accept_one(not_listening, commands.first, state, pending, options));
  const auto warns = logs.messages(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("Failed to obtain websocket: ")) << warns[0];
  using namespace std::chrono_literals;
  EXPECT_EQ(accept_backoff(0), util::Duration::zero());
  // The wait is 10 ms, doubled for each further failure: the 7th gives 10 * 64 = 640 ms, while the
  // 8th would give 1280 ms and is capped at 1 s. The count of 1000 shows that the doubling does
  // not overflow.
  EXPECT_EQ(accept_backoff(1), 10ms);
  EXPECT_EQ(accept_backoff(2), 20ms);
  EXPECT_EQ(accept_backoff(7), 640ms);
  EXPECT_EQ(accept_backoff(8), 1s);
  EXPECT_EQ(accept_backoff(1000), 1s);
}

TEST_F(AcceptOneTest, RunningOutOfMemoryClosesOnlyThatConnection) {
  struct Case {
    std::string name;
    bool in_thread;
    std::string error_prefix;
  } cases[] = {
      {"starting its thread", false, "Out of memory while accepting a connection, closing it"},
      {"in its handshake", true, "Out of memory while serving the connection from 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto options = std::make_shared<AcceptOptions>(default_accept_options());
    if (c.in_thread) {
      // Run inline, the exception starts inside the connection's body. The expected message names
      // the peer and speaks of serving it, so it has to be handled there and not as a failure to
      // start the thread.
      options->spawn = [](std::function<void()> body) { body(); };
      options->build_tls_config = []() -> wire::Result<tls::TlsServerConfig> { throw std::bad_alloc(); };
    } else {
      options->spawn = [](std::function<void()>) { throw std::bad_alloc(); };
    }
    platform::TcpStream client = connect_client();
    EXPECT_TRUE(accept_one(listener, commands.first, state, pending, options));
    EXPECT_TRUE(closed_silently(client));
    const auto errors = logs.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.error_prefix)) << errors[0];
    // A failed connection has to give its place back, or repeated failures would use up the room
    // for pending handshakes.
    EXPECT_EQ(pending->size(), 0u);
  }
}

TEST_F(AcceptOneTest, AConnectionWhoseThreadCannotStartIsRefusedAndLogged) {
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  options->spawn = [](std::function<void()>) {
    // This is the error with which std::thread reports that the system cannot start another
    // thread.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  platform::TcpStream client = connect_client();
  accept_one(listener, commands.first, state, pending, options);
  EXPECT_TRUE(closed_silently(client));
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Unable to start a thread for the connection from 127.0.0.1:")) << errors[0];
  // The refused connection must not stay counted as a client.
  EXPECT_EQ(state.active_client_count(), 0u);
}

TEST_F(AcceptOneTest, AFailedTlsConfigurationClosesEachConnectionBeforeAnyByteAndIsLoggedOnce) {
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  options->spawn = [](std::function<void()> body) { body(); };
  options->build_tls_config = [] { return wire::Result<tls::TlsServerConfig>(wire::fail(wire::from_io_error("no private key found"))); };
  // All three connections share one options object and fail for the same reason, so a single Warn
  // is expected, while the Info line comes once for each.
  for (int i = 0; i < 3; ++i) {
    platform::TcpStream client = connect_client();
    accept_one(listener, commands.first, state, pending, options);
    EXPECT_TRUE(closed_silently(client));
  }
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Failed to build TLS config: SystemIoError(\"no private key found\")"});
  const auto infos = logs.messages(Level::Info);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_TRUE(infos[0].starts_with("Received CONNECT event, from addr: 127.0.0.1:")) << infos[0];
  EXPECT_TRUE(logs.contains(Level::Debug, "Set stream 'NODELAY' property"));
}

// The socket table is the test's: the same process connects as the owner and as a stranger.
TEST_F(AcceptOneTest, APeerOfAnotherUidIsClosedBeforeTlsAndTheOwnersPeerGoesOn) {
  vesk_test::FakeSocketOwners owners;
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  options->spawn = [](std::function<void()> body) { body(); };
  int tls_configs = 0;
  // Counts how often a connection gets as far as TLS. spawn runs the body inline, so the counter
  // is not shared with another thread.
  options->build_tls_config = [&tls_configs] {
    ++tls_configs;
    return wire::Result<tls::TlsServerConfig>(wire::fail(wire::from_io_error("no private key found")));
  };
  // 4242 plays the uid that the server accepts, whatever uid runs the test.
  options->peer_owners = std::make_shared<PeerOwnerCheck>(owners, 4242);
  struct Case {
    std::optional<std::uint32_t> owner;  // none: its socket cannot be found
    int tls_configs;                     // after the connection
  } cases[] = {{4343, 0}, {std::nullopt, 0}, {4242, 1}};
  // The counter is not reset between the cases: it stays at 0 for the stranger and for the unknown
  // peer, and reaches 1 with the owner.
  for (const Case& c : cases) {
    platform::TcpStream client = connect_client();
    // The client's own address is what the server sees as its peer. Its owner has to be registered
    // before accept_one, which asks for it during the call.
    const platform::SocketAddress source = *client.local_address();
    if (c.owner) owners.own(source, *c.owner);
    ASSERT_TRUE(accept_one(listener, commands.first, state, pending, options));
    EXPECT_TRUE(closed_silently(client));
    EXPECT_EQ(tls_configs, c.tls_configs);
    ASSERT_FALSE(owners.asked().empty());
    // The question names the server's end of the connection first and the client's second.
    EXPECT_EQ(owners.asked().back(), std::make_pair(*listener.local_address(), source));
  }
  // A refused peer leaves no line of its own beside the check's Warn.
  const auto infos = logs.messages(Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("Received CONNECT event, from addr: 127.0.0.1:")) << infos[0];
  const auto warns = logs.messages(Level::Warn);
  // One for each case, in order. The owner's peer passes the check and fails only at the TLS
  // configuration.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[0].find("belongs to uid 4343"), std::string::npos) << warns[0];
  EXPECT_NE(warns[1].find("is unknown"), std::string::npos) << warns[1];
  EXPECT_TRUE(warns[2].starts_with("Failed to build TLS config")) << warns[2];
}

TEST(TlsFailureLog, EachReasonIsNewsOnceAndAgainAfterASuccess) {
  TlsFailureLog log;
  EXPECT_TRUE(log.first_time("a"));
  EXPECT_FALSE(log.first_time("a"));
  EXPECT_TRUE(log.first_time("b"));
  // A success forgets the earlier reasons, so a failure that comes back is reported again.
  log.succeeded();
  EXPECT_TRUE(log.first_time("b"));
}

// A fresh home whose configuration folder cannot be written: the server says why on
// standard error and to the tray at start, then refuses connections without a line each.
TEST_F(AcceptOneTest, AServerWithoutAKeySaysWhyOnceAtStartAndRefusesConnectionsQuietly) {
  vesk_test::TempFolder home;
  // A regular file stands where a folder is needed, so making a folder below it fails with
  // ENOTDIR. Unlike missing write permission, this stops root as well.
  const auto not_a_folder = home.path() / "config";
  { std::ofstream(not_a_folder) << "a file where the folder should be"; }
  tls::TlsSettings settings;
  settings.local_host_name = "localhost";
  settings.identity = tls::load_server_identity(not_a_folder / "Thorneval", "localhost", std::chrono::system_clock::now());
  tls::CertChainProvider provider(std::move(settings));
  auto options = std::make_shared<AcceptOptions>(default_accept_options());
  options->spawn = [](std::function<void()> body) { body(); };
  options->build_tls_config = [&provider] { return provider.build_tls_config(); };
  vesk_test::FakeUiEvents ui;

  char* console_text = nullptr;
  std::size_t console_size = 0;
  // The text and its size are settled only when the stream is flushed or closed, so fclose has to
  // come before they are read. The buffer then belongs to the caller, who frees it.
  std::FILE* console = open_memstream(&console_text, &console_size);
  check_tls_config(*options, ui.proxy(), console);
  std::fclose(console);
  const std::string printed(console_text, console_size);
  std::free(console_text);

  EXPECT_TRUE(printed.starts_with("Error: Qo Zizurada refuses every client connection: it has no usable TLS key "
                                  "and certificate. Unable to create a TLS key: "))
      << printed;
  EXPECT_NE(printed.find("Not a directory"), std::string::npos) << printed;
  EXPECT_EQ(ui.events(), std::vector<UiEvent>{UiEvent::HandlerError(UiErrorKind::Other)});
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);  // the key's creation, then the refusal
  EXPECT_TRUE(errors[1].starts_with("Failed to build TLS config: SystemIoError(\"Unable to create a TLS key: "))
      << errors[1];
  EXPECT_TRUE(errors[1].ends_with("; every client connection is refused")) << errors[1];

  // check_tls_config has already reported this reason through the same options, so the connections
  // add neither a Warn nor an Error. Without that check at start, the first refused connection
  // would log the Warn, as in the test of a failed TLS configuration above.
  for (int i = 0; i < 2; ++i) {
    platform::TcpStream client = connect_client();
    accept_one(listener, commands.first, state, pending, options);
    EXPECT_TRUE(closed_silently(client));
  }
  EXPECT_TRUE(logs.messages(Level::Warn).empty());
  EXPECT_EQ(logs.messages(Level::Error).size(), 2u);
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
