// Event hub fan-out: events and bytes per second to 1, 4 and 16 clients, and the time
// from a producer's send to a client's receipt at 1000 events/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "server/websocket_server/event_hub.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::server;
using namespace vesk_core::wire;
using namespace vesk_core::server::websocket_server;
using Clock = std::chrono::steady_clock;

ServerEvent sample_event() {
  event::TimeSeriesData data{"QO123456", "Qo Sensor", {}};
  for (std::int8_t channel = 0; channel < 4; ++channel) {
    // Four channels of 64 bytes make 256 payload bytes per event.
    data.samples.push_back({channel, std::vector<std::uint8_t>(64, 0x5a)});
  }
  return ServerEvent::ok(std::move(data));
}

// Client threads that take every message off their queues, as client threads do.
class Clients {
 public:
  // Each client has its own channel and backlog count: the state gets the sending end, a thread
  // the receiving end. The threads keep a pointer to this object, so it must stay in place until
  // they are joined. on_message is copied into each thread and runs there, so whatever it refers
  // to must bear concurrent calls and outlive the threads.
  Clients(ServerState& state, int count, std::function<void(int, std::size_t)> on_message = {}) {
    for (int i = 0; i < count; ++i) {
      auto [sender, receiver] = util::channel<OutgoingMessage>();
      auto backlog = std::make_shared<ClientBacklog>();
      state.push_client({sender, platform::SocketAddress::ipv4("127.0.0.1", static_cast<std::uint16_t>(1000 + i)),
                         backlog});
      threads_.emplace_back([this, i, on_message, backlog, receiver = std::move(receiver)]() mutable {
        std::size_t n = 0;
        while (!stop_) {
          // The timeout lets an idle thread look at stop_ again about every 10 ms; a plain
          // blocking receive could hold up the join in the destructor.
          auto message = receiver.recv_timeout(std::chrono::milliseconds(10));
          if (!message) continue;
          // The count is shared with the client entry pushed above, so the state sees it fall as
          // messages are taken off.
          backlog->queued_bytes -= message->size();
          if (on_message) on_message(i, n);
          ++n;
        }
      });
    }
  }
  // Messages still queued when stop_ is seen are left unread, so a caller that needs all of them
  // must wait for them first.
  ~Clients() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_HubFanOut(benchmark::State& bench) {
  const int clients = static_cast<int>(bench.range(0));
  ServerState state;
  Clients readers(state, clients);
  const ServerEvent event = sample_event();
  // Encoded once before timing, just to learn the message size.
  const std::size_t bytes = encode_event(event)->size();
  for (auto _ : bench) hub_event(event, state);
  bench.SetItemsProcessed(bench.iterations());
  // Bytes count every client's copy, items count an event once: 10 events to 16 clients are 10
  // items but 160 messages' worth of bytes.
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(bytes) * clients);
}
BENCHMARK(BM_HubFanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

void BM_HubLatencyAt1000EventsPerSecond(benchmark::State& bench) {
  const int clients = static_cast<int>(bench.range(0));
  constexpr std::size_t kEvents = 500;
  std::vector<Clock::time_point> sent(kEvents);
  // Sized in advance, one row per client: each thread writes only its own row, so no lock is
  // needed.
  std::vector<std::vector<Clock::time_point>> received(clients, std::vector<Clock::time_point>(kEvents));
  std::vector<double> latencies_us;
  for (auto _ : bench) {
    ServerState state;
    auto [events, events_receiver] = util::channel<ServerEvent>();
    std::atomic<std::size_t> arrivals{0};
    {
      Clients readers(state, clients, [&](int client, std::size_t n) {
        // A client's n-th message is taken to be the n-th event sent, which holds only while the
        // hub keeps the order and drops nothing.
        if (n < kEvents) received[client][n] = Clock::now();
        ++arrivals;
      });
      std::thread hub([&state, receiver = std::move(events_receiver)]() mutable {
        event_hub_loop(std::move(receiver), state);
      });
      const ServerEvent event = sample_event();
      auto next = Clock::now();
      for (std::size_t k = 0; k < kEvents; ++k) {
        std::this_thread::sleep_until(next);
        sent[k] = Clock::now();
        (void)events.send(event);
        // The next time follows from the schedule, not from the clock, so a late send shortens the
        // following sleep and the average stays at 1000 events/s.
        next += std::chrono::milliseconds(1);
      }
      // Replaces the only sender, which closes the channel; hub.join() relies on the loop ending
      // then.
      events = util::Sender<ServerEvent>();
      hub.join();
      while (arrivals < kEvents * clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The readers were joined at the end of the block above, so their times can be read without a
    // lock.
    for (int c = 0; c < clients; ++c) {
      for (std::size_t k = 0; k < kEvents; ++k) {
        latencies_us.push_back(std::chrono::duration<double, std::micro>(received[c][k] - sent[k]).count());
      }
    }
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  double sum = 0;
  for (double l : latencies_us) sum += l;
  bench.counters["latency_mean_us"] = sum / static_cast<double>(latencies_us.size());
  // With one client there are 500 latencies and the index is 500 * 99 / 100 = 495; with 16 clients
  // it is 7920 of 8000.
  bench.counters["latency_p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
  bench.counters["latency_max_us"] = latencies_us.back();
}
BENCHMARK(BM_HubLatencyAt1000EventsPerSecond)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseRealTime();

}  // namespace
