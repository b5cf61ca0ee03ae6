// A sensor transport with scripted reads and recorded writes, for the sensor
// families' tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "backend/sensor.h"
#include "support/fail_count.h"
#include "support/fake_clock.h"

namespace vesk_test {

class FakeSensorHandle final : public vesk_core::backend::SensorHandle {
 public:
  // What one read returns.
  struct Nothing {};
  struct TimedOut {};
  using ReadStep = std::variant<std::vector<std::uint8_t>, Nothing, TimedOut, vesk_core::wire::VeskError>;

  explicit FakeSensorHandle(vesk_core::backend::SensorId id,
                            vesk_core::util::Duration io_timeout = std::chrono::milliseconds(50));

  // Scripted reads, in order; once the script is used up every read gives nothing.
  void push_read(ReadStep step);
  void push_read_text(std::string_view text);
  // Makes the next writes fail with `error` (once each).
  void push_write_error(vesk_core::wire::VeskError error);
  void set_connected(bool connected);
  // Makes the next writes accept at most `count` bytes each (0: a write of nothing).
  void push_short_write(std::uint64_t count);
  // From now on a read that gets nothing (Nothing, TimedOut, or the script used up)
  // takes its time-out on `clock`, as a real read waits it.
  void wait_reads_on(FakeClock& clock);
  // Called after each accepted write with its bytes, outside the fake's lock, so a
  // test can answer a line with push_read.
  void on_write(std::function<void(std::span<const std::uint8_t>)> hook);
  // The `n`th read or write from now (1: the next) fails with `error`, once; it takes
  // nothing of the script and writes nothing.
  void fail_call(std::size_t n, vesk_core::wire::VeskError error);
  // Whether the call fail_call picked has come.
  bool call_failed() const;

  std::vector<std::vector<std::uint8_t>> writes() const;
  // The writes joined as text.
  std::string written_text() const;
  std::vector<std::optional<vesk_core::util::Duration>> read_timeouts() const;
  std::size_t pending_reads() const;

  vesk_core::wire::Result<std::vector<std::uint8_t>> read(
      std::optional<vesk_core::util::Duration> timeout) override;
  vesk_core::wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override;
  vesk_core::backend::SensorId get_sensor_id() const override;
  vesk_core::wire::Result<void> refresh_sensor_info(vesk_core::backend::SensorId id) override;
  bool is_connected() override;
  vesk_core::util::Duration io_timeout() const override;

 private:
  mutable std::mutex mutex_;
  vesk_core::backend::SensorId id_;
  vesk_core::util::Duration io_timeout_;
  bool connected_ = true;
  FakeClock* read_clock_ = nullptr;
  std::deque<ReadStep> reads_;
  std::deque<vesk_core::wire::VeskError> write_errors_;
  std::deque<std::uint64_t> short_writes_;
  std::function<void(std::span<const std::uint8_t>)> write_hook_;
  FailCount<vesk_core::wire::VeskError> failing_call_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::vector<std::optional<vesk_core::util::Duration>> read_timeouts_;
};

}  // namespace vesk_test
