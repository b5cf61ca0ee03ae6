#include "sensors/zerezedi/devices/drop_counter.h"

#include <chrono>

#include "log/log.h"
#include "sensors/zerezedi/devices/generic.h"
#include "sensors/zerezedi/measurement_packet.h"

namespace vesk_core::sensors::zerezedi::devices {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::devices::drop_counter";
}  // namespace

std::optional<ZeRezediIntValues> choose_drop_counts(DropCounterState& state,
                                                    std::optional<ZeRezediIntValues> packet,
                                                    util::Duration since_mark, std::uint32_t period_us) {
  if (packet) {
    if (packet->values.empty()) return std::nullopt;
    state.last_count = packet->values.back();
    return packet;
  }
  if (period_us == 0 || since_mark <= util::Duration::zero()) return std::nullopt;
  const auto elapsed_us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_mark).count());
  const std::uint64_t n = elapsed_us / period_us;
  if (n == 0) return std::nullopt;
  return ZeRezediIntValues{state.sensor_number, std::vector<std::int32_t>(n, state.last_count)};
}

wire::Result<void> drop_counter_init(DropCounterState& state, ZRDevice& device) {
  const ZeRezediDeviceType& type = choose_device_type("ZRX-CD");
  VLOG_DEBUG("Initialising drop counter: '{}'", type.name);
  if (auto initialised = default_init(type, device); !initialised) return initialised;
  const std::vector<wire::zerezedi::ZRSensor> present = device.sensors();
  if (present.size() != 1) return wire::fail(wire::VeskError::InvalidParameters());
  state.sensor_number = present.front().sensor_number;
  return {};
}

wire::Result<ZeRezediSamples> read_drop_counts(DropCounterState& state, ZRDevice& device, util::Instant since,
                                               const util::Clock& clock) {
  VLOG_TRACE("reading sensor data");
  std::uint32_t lost = 0;
  auto packet = read_int_samples(device.handle(), &lost);
  if (!packet) return wire::fail(std::move(packet).error());
  auto block = choose_drop_counts(state, std::move(*packet), clock.now() - since, device.measurement_period_us());
  const vesk::SensorId id = device.handle().get_sensor_id();
  ZeRezediSamples samples{id.serial_number, id.product_name, std::nullopt, std::nullopt, lost};
  if (block) samples.int_values = std::vector<ZeRezediIntValues>{std::move(*block)};
  return samples;
}

}  // namespace vesk_core::sensors::zerezedi::devices
