#include "server/websocket_server/close_clients.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vesk_core::server::websocket_server {
namespace {

using namespace std::chrono_literals;
using logger::Level;

// The end on the service's clock; the event hub and the client threads are stood in for
// by the steps taken between its pauses.
class CloseClientsTest : public ::testing::Test {
 public:
  CloseClientsTest() {
    auto [queue_tx, queue_rx] = util::channel<OutgoingMessage>();
    client_queue = std::move(queue_rx);
    state.push_client({std::move(queue_tx), address, std::make_shared<ClientBacklog>()});
  }

  // The end, and how long it took.
  util::Duration close() {
    const util::Instant start = clock.now();
    close_clients(state, events.first, 1s);
    return clock.now() - start;
  }
  bool queue_ended() { return client_queue.try_recv().error() == util::TryRecvError::Disconnected; }

  vesk_test::FakeClock clock;
  ServerState state{clock};
  platform::SocketAddress address = platform::SocketAddress::ipv4("127.0.0.1", 40000);
  util::Receiver<OutgoingMessage> client_queue;
  std::pair<util::Sender<wire::ServerEvent>, util::Receiver<wire::ServerEvent>> events =
      util::channel<wire::ServerEvent>();
  vesk_test::LogCapture logs;
};

// The queues end only once the hub has taken what was sent before the end, and the end
// is over as soon as the last client has closed.
TEST_F(CloseClientsTest, TheQueuesEndAfterTheHubHasHandedOnThenTheEndWaitsForTheClients) {
  ASSERT_TRUE(events.first.send(wire::ServerEvent::ok(wire::event::VeskVersion{"1"})));
  int pauses = 0;
  bool ended_before_the_hub = false;
  clock.on_sleep([&](util::Duration) {
    ++pauses;
    if (pauses == 2) {
      ended_before_the_hub = queue_ended();
      (void)events.second.try_recv();  // the hub takes the last event
    }
    if (pauses == 4) state.remove_client(address);  // the client has closed
  });
  EXPECT_EQ(close(), 4 * 5ms);
  EXPECT_FALSE(ended_before_the_hub);
  EXPECT_TRUE(queue_ended());
  EXPECT_TRUE(logs.lines().empty());
}

// A client that takes nothing never closes, and a hub that never takes its events never
// lets the queues end in time: either way the end is over after its bound.
TEST_F(CloseClientsTest, NeitherAClientThatTakesNothingNorAHeldUpHubHoldsTheEndPastItsBound) {
  EXPECT_EQ(close(), 1s);
  EXPECT_TRUE(queue_ended());
  EXPECT_EQ(logs.messages(Level::Debug),
            std::vector<std::string>{"Client connections not closed within 1000 ms, dropped with the process: 1"});

  logs.clear();
  ASSERT_TRUE(events.first.send(wire::ServerEvent::ok(wire::event::VeskVersion{"1"})));
  EXPECT_EQ(close(), 1s);
  EXPECT_EQ(logs.messages(Level::Debug).size(), 1u);
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
