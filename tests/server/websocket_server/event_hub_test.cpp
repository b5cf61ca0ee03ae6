/*
 * Checks how server events become messages in the queues of connected clients, and what the shared
 * counters record on the way. Clients are represented by channel receivers registered in a
 * ServerState, so no socket is involved. The simpler tests call hub_event on their own thread and
 * read the queues straight afterwards, while the later ones feed a channel to event_hub_loop,
 * which returns once the last sender is gone. The messages are then taken out with try_recv and
 * compared next to the counters and the captured Warn lines.
 */
#include "server/websocket_server/event_hub.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vesk_core::server::websocket_server {
namespace {

using logger::Level;

class EventHubTest : public ::testing::Test {
 protected:
  // Registers a client whose queue the test reads itself; the port tells clients apart in Warn
  // lines. The returned receiver plays the client's thread: once it is destroyed, the next send to
  // that client fails.
  util::Receiver<OutgoingMessage> add_client(std::uint16_t port) {
    auto [sender, receiver] = util::channel<OutgoingMessage>();
    state.push_client({sender, platform::SocketAddress::ipv4("127.0.0.1", port), std::make_shared<ClientBacklog>()});
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(receiver);
  }
  static std::string text_of(const OutgoingMessage& message) {
    return std::string(message.payload.begin(), message.payload.end());
  }
  // Builds one event with a block per given size; an empty list gives an event without samples.
  static wire::ServerEvent bin_samples(std::vector<std::size_t> block_sizes) {
    wire::event::BinTimeSeriesData data{"S1", "Qo", {}};
    for (std::size_t size : block_sizes) data.samples.push_back({0, std::vector<std::uint8_t>(size, 1)});
    return wire::ServerEvent::ok(std::move(data));
  }

  vesk_test::FakeClock clock;
  // Declared after the clock because it is constructed from it, and members are initialised in
  // declaration order.
  ServerState state{clock};
  vesk_test::LogCapture logs;
};

TEST_F(EventHubTest, EveryClientGetsTheSameBytesAsOneBinaryMessage) {
  auto first = add_client(1);
  auto second = add_client(2);
  hub_event(wire::ServerEvent::ok(wire::event::VeskVersion{"1.5.1"}), state);
  auto a = first.try_recv();
  auto b = second.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->binary);
  EXPECT_TRUE(a->payload.shares_block_with(b->payload));  // encoded once
  auto expected = encode_event(wire::ServerEvent::ok(wire::event::VeskVersion{"1.5.1"}));
  EXPECT_EQ(std::vector<std::uint8_t>(a->payload.begin(), a->payload.end()), *expected);
}

TEST_F(EventHubTest, AStatusIsCompletedWithTheServersCounters) {
  auto first = add_client(1);
  auto second = add_client(2);
  // Blocks of 600 and 400 values make 1000 sample bytes, queued for two clients; the status below
  // is expected to report 4000 for sample_bytes_sent.
  wire::event::TimeSeriesData samples{"S1", "Qo", {{0, std::vector<std::uint8_t>(600, 1)}, {1, std::vector<std::uint8_t>(400, 1)}}};
  hub_event(wire::ServerEvent::ok(std::move(samples)), state);
  wire::VeskStatus status;
  status.vesk_version = "1.5.1";
  // This value must come through unchanged, whereas the client, byte and event counts are filled
  // in by the hub. The two events it reports are the samples and the status itself.
  status.commands_received = 7;
  hub_event(wire::ServerEvent::ok(status), state);
  (void)first.try_recv();
  const std::string text = text_of(*first.try_recv());
  EXPECT_NE(text.find("\"clients_connected\":2"), std::string::npos) << text;
  EXPECT_NE(text.find("\"sample_bytes_sent\":4000"), std::string::npos) << text;
  EXPECT_NE(text.find("\"events_transmitted\":2"), std::string::npos) << text;
  EXPECT_NE(text.find("\"commands_received\":7"), std::string::npos) << text;
}

TEST_F(EventHubTest, SampleCountsByEventKind) {
  hub_event(bin_samples({5, 7}), state);
  // Of the blocks of 5 and 7 bytes only the first is counted: 5, not 12.
  EXPECT_EQ(state.stats().samples_sent, 5u);
  const auto last = state.stats().last_sample_time;
  ASSERT_TRUE(last);

  // Time moves on so that a wrongly renewed last_sample_time would differ from the saved one. The
  // next three events, an internal binary one and two without samples, leave both sample figures
  // alone but still raise events_transmitted from 1 to 4.
  clock.advance(std::chrono::seconds(1));
  hub_event(wire::ServerEvent::ok(wire::event::BinTimeSeriesDataInternal{"S1", "Qo", {0, std::vector<std::uint8_t>(8, 1)}}), state);
  hub_event(bin_samples({}), state);
  hub_event(wire::ServerEvent::ok(wire::event::TimeSeriesData{"S1", "Qo", {}}), state);
  EXPECT_EQ(state.stats().samples_sent, 5u);
  EXPECT_EQ(state.stats().last_sample_time, last);
  EXPECT_EQ(state.stats().events_transmitted, 4u);
}

TEST_F(EventHubTest, AClientWhoseThreadEndedIsDroppedWithAWarning) {
  // The second receiver dies at the end of its inner scope while its client stays registered, so
  // the hub only learns of it when the send fails.
  auto kept = add_client(1);
  { auto gone = add_client(2); }
  hub_event(wire::ServerEvent::ok(wire::event::VeskVersion{"1.5.1"}), state);
  EXPECT_EQ(state.active_client_count(), 1u);
  EXPECT_EQ(logs.messages(Level::Warn), std::vector<std::string>{"Error on send: SendError { .. } (addr: 127.0.0.1:2)"});
  EXPECT_TRUE(kept.try_recv());
}

TEST_F(EventHubTest, TheLoopEndsWhenNoProducerIsLeft) {
  auto client = add_client(1);
  auto [events, receiver] = util::channel<wire::ServerEvent>();
  ASSERT_TRUE(events.send(wire::ServerEvent::ok(wire::event::VeskVersion{"1.5.1"})));
  // Replaces the only sender, so that the loop, run here on the test's own thread, can return. The
  // event queued before that must still be delivered.
  events = util::Sender<wire::ServerEvent>();
  event_hub_loop(std::move(receiver), state);
  EXPECT_TRUE(client.try_recv());
}

// Events queued together go out in one batch: a status among them counts the events
// before it and itself, every client gets every message in order, and a client whose
// thread ended is dropped without holding up the others.
TEST_F(EventHubTest, EventsQueuedTogetherKeepTheirOrderAndCounts) {
  auto kept = add_client(1);
  { auto gone = add_client(2); }
  auto [events, receiver] = util::channel<wire::ServerEvent>();
  // Three bytes, which appear in the JSON as the numbers 49, 50 and 10.
  const std::vector<std::uint8_t> values{'1', '2', '\n'};
  ASSERT_TRUE(events.send(wire::ServerEvent::ok(wire::event::EncodedTimeSeriesData("S1", "Qo", 0, values))));
  ASSERT_TRUE(events.send(wire::ServerEvent::ok(wire::VeskStatus{})));
  ASSERT_TRUE(events.send(wire::ServerEvent::ok(wire::event::EncodedTimeSeriesData("S1", "Qo", 1, values))));
  ASSERT_TRUE(events.send(wire::ServerEvent::ok(wire::event::VeskVersion{"1.5.1"})));
  events = util::Sender<wire::ServerEvent>();
  event_hub_loop(std::move(receiver), state);

  std::vector<std::string> texts;
  while (auto message = kept.try_recv()) texts.push_back(text_of(*message));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find(R"("channel":0,"values":[49,50,10])"), std::string::npos) << texts[0];
  // The status is second in the queue, so it counts two events although four are waiting. It
  // already reports one client, without the ended one.
  EXPECT_NE(texts[1].find(R"("events_transmitted":2,"sample_bytes_sent":12,"clients_connected":1)"),
            std::string::npos)
      << texts[1];
  EXPECT_NE(texts[2].find(R"("channel":1)"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[3], R"({"Ok":{"type":"VeskVersion","version":"1.5.1"}})");
  EXPECT_EQ(state.active_client_count(), 1u);
  // Three bytes from each of the two sample events; the status and the version add nothing.
  EXPECT_EQ(state.stats().samples_sent, 6u);
  EXPECT_EQ(state.stats().events_transmitted, 4u);
  EXPECT_EQ(logs.messages(Level::Warn), std::vector<std::string>{"Error on send: SendError { .. } (addr: 127.0.0.1:2)"});
}

// Sensors hand their samples on themselves (deliver_many, the event hub's work on their
// threads) while other events are sent to the hub's thread: every client gets every
// message once, all clients in one order, each producer's in its own, and the counters
// count them all.
TEST_F(EventHubTest, SamplesDeliveredBySensorsAndEventsSentMeanwhileReachEveryClientInOneOrder) {
  constexpr int kPasses = 400;
  constexpr int kAnswers = 200;
  auto first = add_client(1);
  auto second = add_client(2);
  auto [events, receiver] = util::channel<wire::ServerEvent>();
  // The receiver is moved into the lambda and out of it again into the loop, which needs the
  // lambda to be mutable.
  std::thread hub([&state = state, receiver = std::move(receiver)]() mutable { event_hub_loop(std::move(receiver), state); });
  std::vector<std::thread> producers;
  for (int sensor = 0; sensor < 2; ++sensor) {
    // Each producer holds its own copy of the sender, so the loop cannot run out of producers
    // while one is still working.
    producers.emplace_back([sensor, events = events] {
      for (int pass = 0; pass < kPasses; ++pass) {
        const std::string value = std::to_string(pass);
        std::vector<wire::ServerEvent> samples;
        for (int line = 0; line < 2; ++line) {
          const std::vector<std::uint8_t> bytes(value.begin(), value.end());
          samples.push_back(wire::ServerEvent::ok(wire::event::EncodedTimeSeriesData("S" + std::to_string(sensor), "Qo",
                                                                         static_cast<std::int8_t>(line), bytes)));
        }
        // A failure here leaves only this thread's lambda; the missing messages would then show in
        // the size check below.
        ASSERT_TRUE(events.deliver_many(samples));
      }
    });
  }
  producers.emplace_back([events = events] {
    for (int k = 0; k < kAnswers; ++k) ASSERT_TRUE(events.send(wire::ServerEvent::ok(wire::event::VeskVersion{std::to_string(k)})));
  });
  // The order matters: the producers finish first, then the test gives up its own sender, and only
  // then can the hub's loop end and be joined. Joining the hub earlier would block forever.
  // Afterwards nothing is added to the queues, so try_recv finds everything without waiting.
  for (auto& producer : producers) producer.join();
  events = util::Sender<wire::ServerEvent>();
  hub.join();

  std::vector<std::string> got_first;
  std::vector<std::string> got_second;
  while (auto message = first.try_recv()) got_first.push_back(text_of(*message));
  while (auto message = second.try_recv()) got_second.push_back(text_of(*message));
  // Two sensors with two lines in each of 400 passes give 1600 messages, and the 200 answers make
  // 1800 per client.
  ASSERT_EQ(got_first.size(), static_cast<std::size_t>(2 * 2 * kPasses + kAnswers));
  EXPECT_EQ(got_first, got_second);
  // Each producer's messages in the order it sent them.
  std::vector<std::string> expected_answers;
  for (int k = 0; k < kAnswers; ++k) expected_answers.push_back(R"({"Ok":{"type":"VeskVersion","version":")" + std::to_string(k) + R"("}})");
  std::vector<std::string> answers;
  std::vector<std::string> sensor_zero;
  for (const std::string& text : got_first) {
    if (text.find("VeskVersion") != std::string::npos) answers.push_back(text);
    if (text.find(R"("serial_number":"S0")") != std::string::npos) sensor_zero.push_back(text);
  }
  EXPECT_EQ(answers, expected_answers);
  ASSERT_EQ(sensor_zero.size(), static_cast<std::size_t>(2 * kPasses));
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int line = 0; line < 2; ++line) {
      const std::string& text = sensor_zero[static_cast<std::size_t>(2 * pass + line)];
      EXPECT_NE(text.find(fmt::format(R"("channel":{})", line)), std::string::npos) << text;
      std::string values;
      // Spells the digits as their character codes: pass 137 becomes 49,51,55.
      for (char c : std::to_string(pass)) values += (values.empty() ? "" : ",") + std::to_string(static_cast<int>(c));
      EXPECT_NE(text.find("\"values\":[" + values + "]"), std::string::npos) << text;
    }
  }
  // Events are counted once, not once per client: 1800, not 3600.
  EXPECT_EQ(state.stats().events_transmitted, static_cast<std::uint32_t>(2 * 2 * kPasses + kAnswers));
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
