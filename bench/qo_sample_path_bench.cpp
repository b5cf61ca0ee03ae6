// The Qo sample path on one core: what a sampling sensor sends, read in 4 KiB
// transfers through the line reader, turned into events by the data-line processing
// and encoded once for the clients. The stream is recorded from the simulated sensor
// first (text lines, or binary frames of n samples), then replayed in a loop.
// Reported: MB/s of sensor bytes, samples/s, heap allocations per event and per sample.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "device_sync/usb_sof_barrier.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "server/events.h"
#include "support/fake_clock.h"
#include "support/simulators/qo_simulator.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
namespace sim = vesk_test::simulators;

constexpr std::size_t kTransferSize = 4096;
constexpr std::size_t kRecordedBytes = 1 << 20;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whole lines or frames of a sampling simulated sensor, about kRecordedBytes of them.
std::vector<std::uint8_t> record_stream(sim::SampleFormat format, std::uint16_t samples_per_frame) {
  vesk_test::FakeClock clock;
  sim::SimulatedUsbBus bus(clock, 1);
  sim::QoSensorConfig config;
  config.format = format;
  config.samples_per_frame = samples_per_frame;
  sim::SimulatedQoSensor& sensor = bus.add_sensor(config);
  sensor.bulk_out(as_bytes(">in/sampler/setinterval 100\n"));
  sensor.bulk_out(as_bytes(">in/sampler/start 10\n"));
  clock.advance(20ms);
  (void)sensor.bulk_in(SIZE_MAX);  // the replies, the start message and the first samples
  std::vector<std::uint8_t> stream;
  while (stream.size() < kRecordedBytes) {
    clock.advance(10ms);
    const sim::BulkInResult in = sensor.bulk_in(SIZE_MAX);
    stream.insert(stream.end(), in.bytes.begin(), in.bytes.end());
  }
  return stream;
}

// Hands out the recorded stream in transfers, from the start again at its end.
class ReplayHandle final : public vesk::SensorHandle {
 public:
  explicit ReplayHandle(const std::vector<std::uint8_t>& stream) : stream_(stream) {
    id_.instance_id = "bench";
    id_.product_name = "QO-KOR";
    id_.serial_number = "QO-KOR-000001";
  }
  vesk::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration>) override {
    const std::size_t n = std::min(kTransferSize, stream_.size() - at_);
    std::vector<std::uint8_t> chunk(stream_.begin() + static_cast<std::ptrdiff_t>(at_),
                                    stream_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ = (at_ + n) % stream_.size();
    return chunk;
  }
  vesk::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  vesk::SensorId get_sensor_id() const override { return id_; }
  vesk::Result<void> refresh_sensor_info(vesk::SensorId) override { return {}; }
  bool is_connected() override { return true; }
  util::Duration io_timeout() const override { return 50ms; }

 private:
  const std::vector<std::uint8_t>& stream_;
  std::size_t at_ = 0;
  vesk::SensorId id_;
};

void run_sample_path(benchmark::State& state, sim::SampleFormat format, std::uint16_t samples_per_frame) {
  const std::vector<std::uint8_t> stream = record_stream(format, samples_per_frame);
  vesk_test::FakeClock clock;
  vesk::DeviceLabels labels(clock);
  auto [commands_tx, commands_rx] = util::channel<vesk::SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<vesk::SensorResponse>();
  auto [events_tx, events_rx] = util::channel<server::ServerEvent>();
  sensors::qo_sensor::QoSensor sensor(std::make_unique<ReplayHandle>(stream), std::move(commands_rx),
                                      std::move(responses_tx), std::move(events_tx), 0,
                                      device_sync::UsbSofBarrier(clock), {&clock, &labels});
  sensor.sampling_since = clock.now();
  sensor.running = false;  // nothing to close at the end

  std::uint64_t bytes = 0, samples = 0, events = 0, encoded = 0;
  const std::uint64_t allocations_before = vesk_bench::g_allocations.load();
  for (auto _ : state) {
    auto read = sensor.comms.poll_device();
    if (!read || !sensor.process_data_lines()) {
      state.SkipWithError("the sample path failed");
      break;
    }
    bytes += *read;
    while (auto event = events_rx.try_recv()) {
      const server::OkEvent& ok = *event->ok_event();
      if (const auto* bin = std::get_if<server::event::BinTimeSeriesDataInternal>(&ok)) {
        samples += bin->samples.bytes.size() / 2;
      } else {
        samples += 1;  // a text line carries one value of its channel
      }
      auto out = server::encode_event(*event);
      encoded += out->size();
      benchmark::DoNotOptimize(out);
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
