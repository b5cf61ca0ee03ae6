#include "server/websocket_server/event_hub.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vesk_core::server::websocket_server {
namespace {

using logger::Level;

class EventHubTest : public ::testing::Test {
 protected:
  util::Receiver<OutgoingMessage> add_client(std::uint16_t port) {
    auto [sender, receiver] = util::channel<OutgoingMessage>();
    state.push_client({sender, platform::SocketAddress::ipv4("127.0.0.1", port), std::make_shared<ClientBacklog>()});
    return std::move(receiver);
  }
  static std::string text_of(const OutgoingMessage& message) {
    return std::string(message.payload.begin(), message.payload.end());
  }
  static ServerEvent bin_samples(std::vector<std::size_t> block_sizes) {
    event::BinTimeSeriesData data{"S1", "Qo", {}};
    for (std::size_t size : block_sizes) data.samples.push_back({0, std::vector<std::uint8_t>(size, 1)});
    return ServerEvent::ok(std::move(data));
  }

  vesk_test::FakeClock clock;
  ServerState state{clock};
  vesk_test::LogCapture logs;
};

TEST_F(EventHubTest, EveryClientGetsTheSameBytesAsOneBinaryMessage) {
  auto first = add_client(1);
  auto second = add_client(2);
  hub_event(ServerEvent::ok(event::VeskVersion{"1.5.1"}), state);
  auto a = first.try_recv();
  auto b = second.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->binary);
  EXPECT_TRUE(a->payload.shares_block_with(b->payload));  // encoded once
  auto expected = encode_event(ServerEvent::ok(event::VeskVersion{"1.5.1"}));
  EXPECT_EQ(std::vector<std::uint8_t>(a->payload.begin(), a->payload.end()), *expected);
}

TEST_F(EventHubTest, AStatusIsCompletedWithTheServersCounters) {
  auto first = add_client(1);
  auto second = add_client(2);
  event::TimeSeriesData samples{"S1", "Qo", {{0, std::vector<std::uint8_t>(600, 1)}, {1, std::vector<std::uint8_t>(400, 1)}}};
  hub_event(ServerEvent::ok(std::move(samples)), state);
  VeskStatus status;
  status.vesk_version = "1.5.1";
  status.commands_received = 7;
  hub_event(ServerEvent::ok(status), state);
  (void)first.try_recv();
  const std::string text = text_of(*first.try_recv());
  EXPECT_NE(text.find("\"clients_connected\":2"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sample_bytes_sent\":4000"), std::string::npos) << text;
  EXPECT_NE(text.find("\"events_transmitted\":2"), std::string::npos) << text;
  EXPECT_NE(text.find("\"commands_received\":7"), std::string::npos) << text;
}

TEST_F(EventHubTest, SampleCountsByEventKind) {
  hub_event(bin_samples({5, 7}), state);
  EXPECT_EQ(state.stats().samples_sent, 5u);
  const auto last = state.stats().last_sample_time;
  ASSERT_TRUE(last);

  clock.advance(std::chrono::seconds(1));
  hub_event(ServerEvent::ok(event::BinTimeSeriesDataInternal{"S1", "Qo", {0, std::vector<std::uint8_t>(8, 1)}}), state);
  hub_event(bin_samples({}), state);
  hub_event(ServerEvent::ok(event::TimeSeriesData{"S1", "Qo", {}}), state);
  EXPECT_EQ(state.stats().samples_sent, 5u);
  EXPECT_EQ(state.stats().last_sample_time, last);
  EXPECT_EQ(state.stats().events_transmitted, 4u);
}

TEST_F(EventHubTest, AClientWhoseThreadEndedIsDroppedWithAWarning) {
  auto kept = add_client(1);
  { auto gone = add_client(2); }
  hub_event(ServerEvent::ok(event::VeskVersion{"1.5.1"}), state);
  EXPECT_EQ(state.active_client_count(), 1u);
  EXPECT_EQ(logs.messages(Level::Warn), std::vector<std::string>{"Error on send: SendError { .. } (addr: 127.0.0.1:2)"});
  EXPECT_TRUE(kept.try_recv());
}

TEST_F(EventHubTest, TheLoopEndsWhenNoProducerIsLeft) {
  auto client = add_client(1);
  auto [events, receiver] = util::channel<ServerEvent>();
  ASSERT_TRUE(events.send(ServerEvent::ok(event::VeskVersion{"1.5.1"})));
  events = util::Sender<ServerEvent>();
  event_hub_loop(std::move(receiver), state);
  EXPECT_TRUE(client.try_recv());
}

// Events queued together go out in one batch: a status among them counts the events
// before it and itself, every client gets every message in order, and a client whose
// thread ended is dropped without holding up the others.
TEST_F(EventHubTest, EventsQueuedTogetherKeepTheirOrderAndCounts) {
  auto kept = add_client(1);
  { auto gone = add_client(2); }
  auto [events, receiver] = util::channel<ServerEvent>();
  const std::vector<std::uint8_t> values{'1', '2', '\n'};
  ASSERT_TRUE(events.send(ServerEvent::ok(event::EncodedTimeSeriesData("S1", "Qo", 0, values))));
  ASSERT_TRUE(events.send(ServerEvent::ok(VeskStatus{})));
  ASSERT_TRUE(events.send(ServerEvent::ok(event::EncodedTimeSeriesData("S1", "Qo", 1, values))));
  ASSERT_TRUE(events.send(ServerEvent::ok(event::VeskVersion{"1.5.1"})));
  events = util::Sender<ServerEvent>();
  event_hub_loop(std::move(receiver), state);

  std::vector<std::string> texts;
  while (auto message = kept.try_recv()) texts.push_back(text_of(*message));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find(R"("channel":0,"values":[49,50,10])"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find(R"("events_transmitted":2,"sample_bytes_sent":12,"clients_connected":1)"),
            std::string::npos)
      << texts[1];
  EXPECT_NE(texts[2].find(R"("channel":1)"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[3], R"({"Ok":{"type":"VeskVersion","version":"1.5.1"}})");
  EXPECT_EQ(state.active_client_count(), 1u);
  EXPECT_EQ(state.stats().samples_sent, 6u);
  EXPECT_EQ(state.stats().events_transmitted, 4u);
  EXPECT_EQ(logs.messages(Level::Warn), std::vector<std::string>{"Error on send: SendError { .. } (addr: 127.0.0.1:2)"});
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
