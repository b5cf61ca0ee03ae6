/*
 * Starts a drop counter and reads its counts, filling quiet time with the last one.
 * read_drop_counts joins the integer blocks of a read and hands them to choose_drop_counts, which
 * passes them on or builds a block from DropCounterState. drop_counter_init has to come first for
 * such a block to carry the device's own sensor number.
 */
#include "sensors/zerezedi/devices/drop_counter.h"

#include <chrono>

#include "log/log.h"
#include "sensors/zerezedi/devices/generic.h"
#include "sensors/zerezedi/measurement_packet.h"
#include "sensors/zerezedi/read_schedule.h"
#include "util/try.h"

namespace vesk_core::sensors::zerezedi::devices {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::devices::drop_counter";
}  // namespace

std::optional<ZeRezediIntValues> choose_drop_counts(DropCounterState& state,
                                                    std::optional<ZeRezediIntValues> packet,
                                                    util::Duration since_mark, std::uint32_t period_us) {
  if (packet) {
    // Something arrived, though without counts, so the time is not quiet and last_count stays as
    // it was.
    if (packet->values.empty()) return std::nullopt;
    state.last_count = packet->values.back();
    return packet;
  }
  if (period_us == 0 || since_mark <= util::Duration::zero()) return std::nullopt;
  // Positive by the check above, so the cast to unsigned cannot wrap.
  const auto elapsed_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_mark).count());
  const std::uint64_t n = elapsed_us / period_us;
  const auto step_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(read_step(period_us)).count());
  // n must exceed the whole periods in one read step: with a period of 10'000 µs, a step of 50'000
  // µs would ask for n of at least 6, while a step shorter than the period asks for 1.
  if (n == 0 || n <= step_us / period_us) return std::nullopt;
  return ZeRezediIntValues{state.sensor_number, std::vector<std::int32_t>(n, state.last_count)};
}

wire::Result<void> drop_counter_init(DropCounterState& state, ZRDevice& device) {
  const ZeRezediDeviceType& type = choose_device_type("ZRX-CD");
  VLOG_DEBUG("Initialising drop counter: '{}'", type.name);
  if (auto initialised = default_init(type, device); !initialised) return initialised;
  const std::vector<wire::zerezedi::ZRSensor> present = device.sensors();
  // The period is already set by now. A device with no sensor or several fails here, as the state
  // follows the counts of one sensor.
  if (present.size() != 1) return wire::fail(wire::VeskError::InvalidParameters());
  state.sensor_number = present.front().sensor_number;
  return {};
}

wire::Result<ZeRezediSamples> read_drop_counts(DropCounterState& state, ZRDevice& device, util::Instant since,
                                               const util::Clock& clock) {
  VLOG_TRACE("reading sensor data");
  VESK_TRY_BIND(auto read, read_samples(device.handle(), device.measurement_layout(), clock, SampleKind::Int));
  std::optional<ZeRezediIntValues> counts;
  if (read.int_values) {
    // Present even when empty: a packet that only reported lost samples still keeps
    // choose_drop_counts from repeating the last count.
    counts = ZeRezediIntValues{state.sensor_number, {}};
    for (ZeRezediIntValues& block : *read.int_values) {
      counts->sensor_number = block.sensor_number;
      counts->values.insert(counts->values.end(), block.values.begin(), block.values.end());
    }
  }
  auto block = choose_drop_counts(state, std::move(counts), clock.now() - since, device.measurement_period_us());
  // Without a block the field is left unset, not set to an empty list.
  read.int_values.reset();
  if (block) read.int_values = std::vector<ZeRezediIntValues>{std::move(*block)};
  return read;
}

}  // namespace vesk_core::sensors::zerezedi::devices
