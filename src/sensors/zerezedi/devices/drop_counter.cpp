#include "sensors/zerezedi/devices/drop_counter.h"

#include <chrono>

namespace vesk_core::sensors::zerezedi::devices {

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

}  // namespace vesk_core::sensors::zerezedi::devices
