// The event hub's encoding (encode_event_shared, its hot path): every event is encoded
// once, into the one shared block every client's message holds, whatever the number of
// clients.
#include <benchmark/benchmark.h>

#include <numeric>

#include "wire/events.h"

namespace {

using namespace vesk_core;
using wire::ServerEvent;

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // The byte value wraps after 255, so 2048 bytes hold the run 0 to 255 eight times.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Encodes the same event on every pass and adds up the size of each result, so bytes/s is the rate
// of encoded output, framing included, rather than of sample payload. The event is built by the
// caller, outside the timed loop.
void run(benchmark::State& state, const ServerEvent& event) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = wire::encode_event_shared(event);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // OneK::kIs1024 changes only how the figure is printed: a k stands for 1024 here, and for 1000
  // in events/s.
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate,
                                                 benchmark::Counter::OneK::kIs1024);
}

void BM_BinarySampleFrame2048(benchmark::State& state) {
  // 2048 bytes are 1024 samples of 16 bits.
  run(state, ServerEvent::ok(wire::event::BinTimeSeriesDataInternal{
                 "QO-000123", "Qo Force", wire::I16Samples{1, counting_bytes(2048)}}));
}
BENCHMARK(BM_BinarySampleFrame2048);

void BM_TimeSeriesData(benchmark::State& state) {
  run(state, ServerEvent::ok(wire::event::TimeSeriesData{
                 "QO-000123", "Qo Force",
                 {wire::Samples{1, counting_bytes(static_cast<std::size_t>(state.range(0)))}}}));
}
// The argument is the payload in bytes of the single Samples entry.
BENCHMARK(BM_TimeSeriesData)->Arg(64)->Arg(512);

void BM_DeviceInfoWithQoInformation(benchmark::State& state) {
  using namespace wire::qo;
  wire::DeviceInfo d;
  d.device_instance_id = "tindrake:\\\\?\\usb#vid_1234&pid_0001#QO-000123";
  d.serial_number = "QO-000123";
  d.device_name = "Qo Stimulator";
  d.device_number = 1;
  d.sampling = true;
  d.sample_period_us = 1000;
  d.usb_root_hub = 0;
  // The pointer is empty until this line, and the assignments below write through it.
  d.qosensor_info = std::make_unique<QoSensorInfo>();
  d.qosensor_info->firmware_version = FirmwareVersion{1, 4, 0, 4, 0, "2023-05-01 10:00:00"};
  // This version has no date while the firmware's has one, so both the present and the absent case
  // are encoded.
  d.qosensor_info->bootloader_version = FirmwareVersion{0, 9, 2, 2, 3, std::nullopt};
  d.qosensor_info->hardware_variant = 3;
  DeviceStaticInfo info;
  info.offset_time = 42;
  info.out_analog_status = AnalogOutStatus{2, {{0, "1,2,5,10", 1, "Out A", 1}, {1, "1,2,5,10", 2, "Out B", 0}}};
  info.out_analog_sampler_status = AnalogOutSamplerStatus{100, "100,200,500,1000", 4096, {{0, true}, {1, false}}};
  // info is moved in once it is complete; it must not be read after this.
  d.qosensor_info->device_static_info = std::move(info);
  run(state, ServerEvent::ok(std::move(d)));
}
BENCHMARK(BM_DeviceInfoWithQoInformation);

}  // namespace
