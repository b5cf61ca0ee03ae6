// What a sampling simulated Qo sensor sends, recorded once and replayed to a sensor
// record as its transport, so the sample-path benchmarks measure the service's work
// and not the simulation's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "backend/sensor.h"
#include "support/simulators/qo_simulator.h"

namespace vesk_bench {

// The largest transfer a replay hands out.
inline constexpr std::size_t kReplayTransferSize = 4096;

struct QoRecording {
  std::vector<std::uint8_t> bytes;  // whole lines or frames, about 1 MiB
  double sensor_seconds = 0;        // the time the simulated sensor took to send them
};

// A simulated sensor sampling every `interval_us`: text lines, or binary frames of
// `samples_per_frame` samples.
QoRecording record_qo_stream(vesk_test::simulators::SampleFormat format, std::uint16_t samples_per_frame,
                             std::uint32_t interval_us);

// Hands out the recording in transfers of at most 4 KiB, from the start again at its
// end: as fast as it is read, or, given a start, at the sensor's pace (at most what the
// sensor would have sent since then).
class QoReplayHandle final : public vesk_core::backend::SensorHandle {
 public:
  explicit QoReplayHandle(const QoRecording& recording,
                          std::optional<std::chrono::steady_clock::time_point> paced_from = std::nullopt);
  vesk_core::wire::Result<std::vector<std::uint8_t>> read(std::optional<vesk_core::util::Duration>) override;
  vesk_core::wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  vesk_core::backend::SensorId get_sensor_id() const override { return id_; }
  vesk_core::wire::Result<void> refresh_sensor_info(vesk_core::backend::SensorId) override { return {}; }
  bool is_connected() override { return true; }
  vesk_core::util::Duration io_timeout() const override { return std::chrono::milliseconds(50); }

 private:
  const std::vector<std::uint8_t>& stream_;
  const double bytes_per_second_;
  const std::optional<std::chrono::steady_clock::time_point> paced_from_;
  std::size_t at_ = 0;
  std::uint64_t given_ = 0;
  vesk_core::backend::SensorId id_;
};

}  // namespace vesk_bench
