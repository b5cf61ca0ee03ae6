/*
 * Runs a simulated sensor on a fake clock until about 1 MiB of its output is collected, then
 * serves those bytes through a sensor handle in an endless loop. The handle keeps a reference to
 * the recorded bytes, so the recording must outlive it. For paced replay, the rate is recorded
 * bytes over simulated seconds, applied to the real steady clock.
 */
#include "qo_recorded_stream.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "support/fake_clock.h"
#include "util/byte_text.h"

namespace vesk_bench {

namespace {

using namespace std::chrono_literals;
namespace sim = vesk_test::simulators;

constexpr std::size_t kRecordedBytes = 1 << 20;

}  // namespace

QoRecording record_qo_stream(sim::SampleFormat format, std::uint16_t samples_per_frame, std::uint32_t interval_us) {
  vesk_test::FakeClock clock;
  sim::SimulatedUsbBus bus(clock, 1);
  sim::QoSensorConfig config;
  config.format = format;
  config.samples_per_frame = samples_per_frame;
  config.prepare_time_us = 0u;  // started 10 frames on: no prepare time to wait out
  sim::SimulatedQoSensor& sensor = bus.add_sensor(config);
  sensor.bulk_out(vesk_core::util::as_bytes(">in/sampler/setinterval " + std::to_string(interval_us) + "\n"));
  sensor.bulk_out(vesk_core::util::as_bytes(">in/sampler/start 10\n"));
  clock.advance(20ms);
  (void)sensor.bulk_in(SIZE_MAX);  // the replies, the start message and the first samples
  QoRecording recording;
  const auto start = clock.now();
  while (recording.bytes.size() < kRecordedBytes) {
    clock.advance(1ms);
    const sim::BulkInResult in = sensor.bulk_in(SIZE_MAX);
    recording.bytes.insert(recording.bytes.end(), in.bytes.begin(), in.bytes.end());
  }
  // Timed from after the discarded first read, so bytes and seconds cover the same span.
  recording.sensor_seconds = std::chrono::duration<double>(clock.now() - start).count();
  return recording;
}

QoReplayHandle::QoReplayHandle(const QoRecording& recording,
                               std::optional<std::chrono::steady_clock::time_point> paced_from)
    : stream_(recording.bytes),
      bytes_per_second_(static_cast<double>(recording.bytes.size()) / recording.sensor_seconds),
      paced_from_(paced_from) {
  id_.instance_id = "bench";
  id_.product_name = "QO-KOR";
  id_.serial_number = "QO-KOR-000001";
}

vesk_core::wire::Result<std::vector<std::uint8_t>> QoReplayHandle::read(std::optional<vesk_core::util::Duration>) {
  // A transfer stops at the recording's end, so the last one before the wrap may be short.
  std::size_t n = std::min(kReplayTransferSize, stream_.size() - at_);
  if (paced_from_) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *paced_from_).count();
    const auto due = static_cast<std::uint64_t>(elapsed * bytes_per_second_);
    // given_ counts on across wraps and never passes due, so the difference cannot underflow. At
    // 20000 bytes/s, 0.5 s in with 8000 given, 2000 are due; with none due the chunk is empty and
    // returned at once.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, due - given_));
  }
  std::vector<std::uint8_t> chunk(stream_.begin() + static_cast<std::ptrdiff_t>(at_),
                                  stream_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
  at_ = (at_ + n) % stream_.size();
  given_ += n;
  return chunk;
}

}  // namespace vesk_bench
