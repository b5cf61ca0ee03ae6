// The Qo sample path end to end in process, in real time: a simulated sensor's stream
// handed to the sensor record at its sampling rate (4 KiB reads, every 1 ms), through the
// line reader and the data-line processing, into the event hub of the real client server,
// over TLS and WebSocket on loopback to a client (Boost.Beast) that reads every message.
// The stream is recorded from the simulated sensor first and replayed in a loop, so the
// simulation's own cost is not measured.
// Reported: samples/s reaching the client against the rate offered, the latency of each
// message from the read that carried its data to the client's read (p50, p99), and the
// CPU of everything but the clients: % of one core, and that per 1000 samples/s. With
// several clients, the figures of the slowest. Heap allocations per event: of the
// sensor's thread (line reader, data-line processing, and the event hub's work for the
// samples it delivers itself), and of the server (the event hub's thread, the client
// threads, the drain included). While the samples flow the (first) client
// sends a VeskVersion command every 50 ms, answered by a stand-in command handler at once:
// the time to its answer shows whether the client's commands are read while it is busy.
// The CPU is also split by thread (the kernel's scheduler statistics): the sensor's side,
// this benchmark's thread, and the service's threads, each with its wake-ups and the time
// it waited for a CPU once woken. VESK_BENCH_THREADS=1 lists every thread's figures.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "device_sync/usb_sof_barrier.h"
#include "platform/tcp_socket.h"
#include "qo_recorded_stream.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "server/tls/cert_chain_provider.h"
#include "server/websocket_server/accept_loop.h"
#include "support/fake_clock.h"
#include "support/qo_sensor_probe.h"
#include "support/simulators/qo_simulator.h"
#include "support/test_pki.h"
#include "thread_times.h"
#include "wire/command.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
namespace sim = vesk_test::simulators;
namespace asio = boost::asio;
namespace beast = boost::beast;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kRunTime = 3s;
constexpr auto kDrainLimit = 5s;
// Events an unpaced run sends at most: its run ends earlier once it has sent them.
constexpr std::size_t kUnpacedEventsAtMost = 8'000'000;

// The client server's real accept loop and event hub on a loopback port, with a
// throwaway certificate; started once, serves until the process ends.
struct Service {
  util::Sender<wire::ServerEvent> events;
  std::uint16_t port = 0;
  std::string ca_pem;
};

Service& service() {
  static Service* const running = [] {
    vesk_test::TestPki pki;
    const vesk_test::PemPair leaf = pki.issue("localhost");
    server::tls::TlsSettings settings;
    settings.local_host_name = "localhost";
    settings.identity = {leaf.private_key, leaf.certificate + pki.ca().certificate};
    static server::tls::CertChainProvider provider(std::move(settings));
    static platform::TcpListener listener = std::move(*platform::bind_loopback_listener("127.0.0.1", 0));
    auto [events, events_receiver] = util::channel<wire::ServerEvent>();
    // Never destroyed: the stand-in handler below waits on it until the process ends.
    static auto& commands = *new std::pair(util::channel<wire::Command>());
    auto* s = new Service{std::move(events), listener.local_address()->port(), pki.ca().certificate};
    // A stand-in command handler: every VeskVersion is answered at once.
    std::thread([answers = s->events] {
      while (auto command = commands.second.recv()) {
        if (std::holds_alternative<wire::command::VeskVersion>(*command)) {
          (void)answers.send(wire::ServerEvent::ok(wire::event::VeskVersion{"answer"}));
        }
      }
    }).detach();
    auto options = std::make_shared<server::websocket_server::AcceptOptions>(
        server::websocket_server::default_accept_options());
    options->build_tls_config = [] { return provider.build_tls_config(); };
    // Never destroyed, like the listener: the server thread serves into it until the end.
    static auto& state = *new server::websocket_server::ServerState;
    std::thread([receiver = std::move(events_receiver), options]() mutable {
      server::websocket_server::accept_connections(std::move(receiver), state, listener, commands.first, options);
    }).detach();
    return s;
  }();
  return *running;
}

using WsStream = beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>;

// A client connection that checks the server's certificate against the throwaway CA.
class Client {
 public:
  explicit Client(const Service& s) : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.add_certificate_authority(asio::buffer(s.ca_pem));
    tls_.set_verify_mode(asio::ssl::verify_peer);
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), s.port});
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.handshake("localhost:" + std::to_string(s.port), "/");
    ws_.read_message_max(0);
  }
  ~Client() {
    beast::error_code ec;
    ws_.close(beast::websocket::close_code::normal, ec);
  }
  // One whole message; false once the connection is gone.
  bool read(beast::flat_buffer& buffer) {
    beast::error_code ec;
    buffer.consume(buffer.size());
    ws_.read(buffer, ec);
    return !ec;
  }
  void send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  // Ends a read that waits in another thread.
  void cut() { ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR); }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  WsStream ws_;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the record sent, in order, for the client to match with what it reads.
struct SentEvents {
  explicit SentEvents(std::size_t capacity) : sent_ns(capacity), samples(capacity) {}
  std::vector<std::atomic<std::int64_t>> sent_ns;  // steady clock of the read; 0: not yet
  std::vector<std::uint32_t> samples;               // written before sent_ns
  std::atomic<std::size_t> total{SIZE_MAX};         // known once the producer has stopped
};

std::int64_t now_ns() { return SteadyClock::now().time_since_epoch().count(); }

// The answer to a command, told apart from the events the record sent.
bool is_answer(const beast::flat_buffer& message) {
  constexpr std::string_view answer = R"({"Ok":{"type":"VeskVersion","version":"answer"}})";
  return message.size() == answer.size() &&
         std::string_view(static_cast<const char*>(message.data().data()), message.size()) == answer;
}

// What one client received.
struct Received {
  std::vector<std::int64_t> latencies_ns;
  std::vector<std::int64_t> answer_ns;  // command to answer
  std::atomic<std::size_t> count{0};
  std::uint64_t delivered = 0;
  std::int64_t last_read_ns = 0;
  double cpu = 0;
  std::uint64_t allocations = 0;  // of the reading thread
  std::atomic<pid_t> thread{0};
};

// Waits until the hub serves this client: markers until one comes through, then one
// last marker, after which nothing else is in flight.
bool wait_until_served(Service& s, Client& client, const std::string& name) {
  std::atomic<bool> served{false};
  std::thread marking([&] {
    while (!served.load()) {
      (void)s.events.send(wire::ServerEvent::ok(wire::event::VeskVersion{"marker"}));
      std::this_thread::sleep_for(50ms);
    }
  });
  beast::flat_buffer buffer;
  const bool marked = client.read(buffer);
  served.store(true);
  marking.join();
  (void)s.events.send(wire::ServerEvent::ok(wire::event::VeskVersion{name}));
  bool ready = marked;
  while (ready && beast::buffers_to_string(buffer.data()).find(name) == std::string::npos) ready = client.read(buffer);
  return ready;
}

// Run time and wake-ups of the sensor's side (the calling thread) and of the service's
// threads, the benchmark's client threads left out.
struct ThreadSplit {
  double sensor_ns = 0;
  double service_ns = 0;
  double sensor_switches = 0;
  double service_switches = 0;
  double service_queued_ns = 0;
};

ThreadSplit split_threads(const std::map<pid_t, vesk_bench::ThreadTime>& used,
                          const std::vector<std::unique_ptr<Received>>& clients) {
  ThreadSplit split;
  for (const auto& [tid, time] : used) {
    const bool client = std::any_of(clients.begin(), clients.end(), [&](const auto& r) { return r->thread == tid; });
    if (client) continue;
    if (std::getenv("VESK_BENCH_THREADS") != nullptr) {
      fmt::print(stderr, "thread {}: {:.1f} ms on a CPU, {:.1f} ms waiting for one, {} switches\n", tid,
                 time.run_ns / 1e6, time.queued_ns / 1e6, time.switches);
    }
    if (tid == gettid()) {
      split.sensor_ns += static_cast<double>(time.run_ns);
      split.sensor_switches += static_cast<double>(time.switches);
    } else {
      split.service_ns += static_cast<double>(time.run_ns);
      split.service_switches += static_cast<double>(time.switches);
      split.service_queued_ns += static_cast<double>(time.queued_ns);
    }
  }
  return split;
}

// Paced: the stream at the sensor's rate, read every 1 ms. Unpaced: read as fast as the
// sensor's side can read and hand it on, with no pause; what is offered is then what it
// managed to produce.
enum class Pace : std::uint8_t { Sensor, Unpaced };

void run_client_sample_path(benchmark::State& state, sim::SampleFormat format, std::uint16_t samples_per_frame,
                            std::uint32_t interval_us, std::size_t client_count = 1, Pace pace = Pace::Sensor) {
  Service& s = service();
  const vesk_bench::QoRecording recording = vesk_bench::record_qo_stream(format, samples_per_frame, interval_us);
  const bool paced = pace == Pace::Sensor;
  double offered = 1e6 / interval_us;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Client>> clients;
    bool ready = true;
    for (std::size_t c = 0; c < client_count && ready; ++c) {
      clients.push_back(std::make_unique<Client>(s));
      ready = wait_until_served(s, *clients.back(), "last marker " + std::to_string(c));
    }
    // The earlier clients got the later ones' markers as well: one more for all of them.
    (void)s.events.send(wire::ServerEvent::ok(wire::event::VeskVersion{"all served"}));
    for (auto& client : clients) {
      beast::flat_buffer buffer;
      while (ready && beast::buffers_to_string(buffer.data()).find("all served") == std::string::npos) {
        ready = client->read(buffer);
      }
    }
    if (!ready) {
      state.SkipWithError("no marker event");
      break;
    }
    const std::size_t capacity =
        paced ? static_cast<std::size_t>(offered * std::chrono::duration<double>(kRunTime).count() * 1.2) + 10000
              : kUnpacedEventsAtMost;
    SentEvents sent(capacity);
    std::vector<std::unique_ptr<Received>> received;
    std::vector<std::thread> readers;
    for (std::size_t c = 0; c < client_count; ++c) {
      received.push_back(std::make_unique<Received>());
      received.back()->latencies_ns.reserve(capacity);
    }
    for (std::size_t c = 0; c < client_count; ++c) {
      readers.emplace_back([&, c] {
        Client& client = *clients[c];
        Received& r = *received[c];
        r.thread.store(gettid());
        const double cpu_before = thread_cpu_seconds();
        const std::uint64_t allocations_before = vesk_bench::thread_allocations();
        beast::flat_buffer message;
        std::int64_t command_sent_ns = 0;
        std::int64_t next_command_ns = now_ns() + 50'000'000;
        for (std::size_t k = 0; k < sent.total.load();) {
          if (c == 0 && command_sent_ns == 0 && now_ns() >= next_command_ns) {
            client.send(R"({"type":"VeskVersion"})");
            command_sent_ns = now_ns();
          }
          if (!client.read(message)) break;
          const std::int64_t at = now_ns();
          if (is_answer(message)) {  // every client gets the answer; the first one asked
            if (command_sent_ns != 0) r.answer_ns.push_back(at - command_sent_ns);
            command_sent_ns = 0;
            next_command_ns = at + 50'000'000;
            continue;
          }
          std::int64_t sent_at = 0;
          while ((sent_at = sent.sent_ns[k].load(std::memory_order_acquire)) == 0) {
            if (k >= sent.total.load()) break;  // more messages than were sent
            std::this_thread::yield();
          }
          if (sent_at == 0) break;
          r.latencies_ns.push_back(at - sent_at);
          r.count.store(r.latencies_ns.size());
          r.delivered += sent.samples[k];
          r.last_read_ns = at;
          ++k;
        }
        r.cpu = thread_cpu_seconds() - cpu_before;
        r.allocations = vesk_bench::thread_allocations() - allocations_before;
      });
    }

    vesk_test::FakeClock clock;
    backend::DeviceLabels labels(clock);
    auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
    auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
    auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
    const auto start = SteadyClock::now();
    const double cpu_before = process_cpu_seconds();
    const auto threads_before = vesk_bench::thread_times();
    const std::uint64_t allocations_before = vesk_bench::g_allocations.load();
    const std::uint64_t sensor_allocations_before = vesk_bench::thread_allocations();
    sensors::qo_sensor::QoSensor sensor(
        std::make_unique<vesk_bench::QoReplayHandle>(recording, paced ? std::optional(start) : std::nullopt),
                                        std::move(commands_rx), std::move(responses_tx), std::move(events_tx), 0,
                                        device_sync::UsbSofBarrier(clock), {&clock, &labels});
    sensors::qo_sensor::QoSensorProbe::sampling_since(sensor) = clock.now();
    sensors::qo_sensor::QoSensorProbe::running(sensor) = false;  // nothing to close at the end

    // The sensor's side: read what is due, then pause 1 ms, until the run time is over;
    // unpaced, one read after the other until the run time is over or enough was sent.
    std::size_t produced = 0;
    std::vector<wire::ServerEvent> forwarded;
    bool failed = false;
    bool full = false;
    while (!failed && !full && SteadyClock::now() - start < kRunTime) {
      for (;;) {
        const std::int64_t read_at = now_ns();
        auto read = sensor.device().poll();
        if (!read || !sensor.process_data_lines()) {
          failed = true;
          break;
        }
        while (auto event = events_rx.try_recv()) {
          if (produced == capacity) {
            full = !paced;
            failed = paced;
            break;
          }
          const wire::OkEvent* ok = event->ok_event();
          const auto* bin = ok ? std::get_if<wire::event::BinTimeSeriesDataInternal>(ok) : nullptr;
          const bool text = ok && (std::holds_alternative<wire::event::TimeSeriesData>(*ok) ||
                                   std::holds_alternative<wire::event::EncodedTimeSeriesData>(*ok));
          sent.samples[produced] = bin ? static_cast<std::uint32_t>(bin->samples.bytes.size() / 2) : text ? 1u : 0u;
          sent.sent_ns[produced].store(read_at, std::memory_order_release);
          ++produced;
          forwarded.push_back(std::move(*event));
        }
        // On together and delivered on this thread, as the sensor hands on a pass's
        // sample events.
        (void)s.events.deliver_many(forwarded);
        forwarded.clear();
        if (!paced || failed || full || *read < vesk_bench::kReplayTransferSize) break;
      }
      if (paced) std::this_thread::sleep_for(1ms);
    }
    const std::uint64_t sensor_allocations = vesk_bench::thread_allocations() - sensor_allocations_before;
    sent.total.store(produced);
    const double producer_seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // Let the clients catch up; a path that fell behind is cut after a while, and what
    // had not arrived by then is counted as not delivered.
    const auto drain_end = SteadyClock::now() + kDrainLimit;
    const auto all_received = [&] {
      return std::all_of(received.begin(), received.end(), [&](const auto& r) { return r->count.load() >= produced; });
    };
    while (!all_received() && SteadyClock::now() < drain_end) std::this_thread::sleep_for(10ms);
    // Before the cut, while the service's client threads still run.
    const ThreadSplit split = split_threads(vesk_bench::thread_times_since(threads_before), received);
    for (auto& client : clients) client->cut();  // ends a reader's wait for more if it is still in one
    for (auto& reader : readers) reader.join();
    double clients_cpu = 0;
    std::uint64_t clients_allocations = 0;
    for (const auto& r : received) {
      clients_cpu += r->cpu;
      clients_allocations += r->allocations;
    }
    const std::uint64_t server_allocations =
        vesk_bench::g_allocations.load() - allocations_before - clients_allocations - sensor_allocations;
    const double cpu_seconds = process_cpu_seconds() - cpu_before - clients_cpu;
    if (failed) {
      state.SkipWithError("the sample path failed");
      break;
    }

    // The slowest client's figures.
    Received& slowest = **std::min_element(received.begin(), received.end(), [](const auto& a, const auto& b) {
      return a->latencies_ns.size() < b->latencies_ns.size();
    });
    const double wall = std::max(producer_seconds, (slowest.last_read_ns - start.time_since_epoch().count()) / 1e9);
    const auto quantile = [](std::vector<std::int64_t>& values, double q) {
      if (values.empty()) return 0.0;
      std::sort(values.begin(), values.end());
      return static_cast<double>(values[static_cast<std::size_t>(q * (values.size() - 1))]) / 1e3;
    };
    const double rate = static_cast<double>(slowest.delivered) / wall;
    if (!paced) {
      std::uint64_t samples = 0;
      for (std::size_t k = 0; k < produced; ++k) samples += sent.samples[k];
      offered = static_cast<double>(samples) / producer_seconds;
    }
    const double cpu_percent = 100.0 * cpu_seconds / wall;
    state.counters["offered_samples/s"] = offered;
    state.counters["samples/s"] = rate;
    state.counters["messages/s"] = static_cast<double>(slowest.latencies_ns.size()) / wall;
    state.counters["produced"] = static_cast<double>(produced);
    state.counters["undelivered_messages"] = static_cast<double>(produced - slowest.latencies_ns.size());
    state.counters["p50_us"] = quantile(slowest.latencies_ns, 0.50);
    state.counters["p99_us"] = quantile(slowest.latencies_ns, 0.99);
    state.counters["answer_p50_us"] = quantile(received[0]->answer_ns, 0.50);
    state.counters["answer_max_us"] = quantile(received[0]->answer_ns, 1.0);
    state.counters["cpu_%"] = cpu_percent;
    state.counters["cpu_%_per_1000_samples/s"] = rate > 0 ? cpu_percent / (rate / 1000.0) : 0.0;
    // The same split by thread: the sensor's side (this thread, its reads paced at 1 ms,
    // with the event hub's work for the samples it delivers) and the service's threads
    // (event hub, client threads, the stand-in handler).
    state.counters["sensor_cpu_%"] = 100.0 * split.sensor_ns / 1e9 / wall;
    state.counters["service_cpu_%"] = 100.0 * split.service_ns / 1e9 / wall;
    state.counters["service_cpu_%_per_1000_samples/s"] =
        rate > 0 ? 100.0 * split.service_ns / 1e9 / wall / (rate / 1000.0) : 0.0;
    state.counters["sensor_wakeups/s"] = split.sensor_switches / wall;
    state.counters["service_wakeups/s"] = split.service_switches / wall;
    // How long the service's threads, once woken, waited for a CPU: the machine's share of the latency.
    state.counters["service_runqueue_us/wakeup"] =
        split.service_switches > 0 ? split.service_queued_ns / 1e3 / split.service_switches : 0.0;
    const double events = std::max<double>(1.0, static_cast<double>(produced));
    state.counters["sensor_allocs/event"] = static_cast<double>(sensor_allocations) / events;
    state.counters["server_allocs/event"] = static_cast<double>(server_allocations) / events;
  }
}

// Text lines, one sample each: 10 kHz (an interval of 100 µs) and the fastest interval
// a start can ask for (1 µs).
void BM_QoClientSamplePathText(benchmark::State& state) {
  run_client_sample_path(state, sim::SampleFormat::Text, 1, static_cast<std::uint32_t>(state.range(0)));
}
BENCHMARK(BM_QoClientSamplePathText)->Arg(100)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Text lines as fast as the sensor's side can hand them on, to one client: the path's
// own capacity, where the 1 µs run is held to the million samples a second it offers.
void BM_QoClientSamplePathTextUnpaced(benchmark::State& state) {
  run_client_sample_path(state, sim::SampleFormat::Text, 1, 1, 1, Pace::Unpaced);
}
BENCHMARK(BM_QoClientSamplePathTextUnpaced)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Text lines at the fastest interval to four clients.
void BM_QoClientSamplePathTextFourClients(benchmark::State& state) {
  run_client_sample_path(state, sim::SampleFormat::Text, 1, 1, 4);
}
BENCHMARK(BM_QoClientSamplePathTextFourClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Binary frames of 100 / 1000 samples at those intervals.
void BM_QoClientSamplePathBinary(benchmark::State& state) {
  run_client_sample_path(state, sim::SampleFormat::Binary, static_cast<std::uint16_t>(state.range(0)),
                         static_cast<std::uint32_t>(state.range(1)));
}
BENCHMARK(BM_QoClientSamplePathBinary)
    ->Args({100, 100})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
