// The Qo sample path on one core: what a sampling sensor sends, read in 4 KiB
// transfers through the line reader, turned into events by the data-line processing
// and made into one message for the clients' queues, as the event hub does. The stream is recorded from the simulated sensor
// first (text lines, or binary frames of n samples), then replayed in a loop.
// Reported: MB/s of sensor bytes, samples/s, heap allocations per event and per sample.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "device_sync/usb_sof_barrier.h"
#include "qo_recorded_stream.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "server/websocket_server/client_connection.h"
#include "support/fake_clock.h"
#include "support/qo_sensor_probe.h"
#include "support/simulators/qo_simulator.h"
#include "wire/events.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
namespace sim = vesk_test::simulators;

void run_sample_path(benchmark::State& state, sim::SampleFormat format, std::uint16_t samples_per_frame) {
  const vesk_bench::QoRecording recording = vesk_bench::record_qo_stream(format, samples_per_frame, 100);
  vesk_test::FakeClock clock;
  backend::DeviceLabels labels(clock);
  auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
  auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
  sensors::qo_sensor::QoSensor sensor(std::make_unique<vesk_bench::QoReplayHandle>(recording), std::move(commands_rx),
                                      std::move(responses_tx), std::move(events_tx), 0,
                                      device_sync::UsbSofBarrier(clock), {&clock, &labels});
  sensors::qo_sensor::QoSensorProbe::sampling_since(sensor) = clock.now();
  sensors::qo_sensor::QoSensorProbe::running(sensor) = false;  // nothing to close at the end

  std::uint64_t bytes = 0, samples = 0, events = 0, encoded = 0;
  const std::uint64_t allocations_before = vesk_bench::g_allocations.load();
  for (auto _ : state) {
    auto read = sensor.device().poll();
    if (!read || !sensor.process_data_lines()) {
      state.SkipWithError("the sample path failed");
      break;
    }
    bytes += *read;
    while (auto event = events_rx.try_recv()) {
      const wire::OkEvent& ok = *event->ok_event();
      if (const auto* bin = std::get_if<wire::event::BinTimeSeriesDataInternal>(&ok)) {
        samples += bin->samples.bytes.size() / 2;
      } else {
        samples += 1;  // a text line carries one value of its channel
      }
      // As the event hub encodes it for the clients' queues.
      auto out = wire::encode_event_shared(*event);
      const auto message = server::websocket_server::OutgoingMessage::binary_message(std::move(*out));
      encoded += message.size();
      benchmark::DoNotOptimize(message);
      ++events;
    }
  }
  const auto allocations = static_cast<double>(vesk_bench::g_allocations.load() - allocations_before);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.counters["allocs/event"] = events ? allocations / static_cast<double>(events) : 0.0;
  state.counters["allocs/sample"] = samples ? allocations / static_cast<double>(samples) : 0.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  benchmark::DoNotOptimize(encoded);
}

void BM_QoSamplePathText(benchmark::State& state) { run_sample_path(state, sim::SampleFormat::Text, 1); }
BENCHMARK(BM_QoSamplePathText);

void BM_QoSamplePathBinary(benchmark::State& state) {
  run_sample_path(state, sim::SampleFormat::Binary, static_cast<std::uint16_t>(state.range(0)));
}
BENCHMARK(BM_QoSamplePathBinary)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
