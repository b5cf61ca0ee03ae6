// A Qo sensor's USB frame-counter reading and the host instants taken from such readings.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "util/clock.h"
#include "util/debug_text.h"

namespace vesk_core::wire::qo {

// The root-hub number of a sensor whose hub is not known.
inline constexpr std::uint8_t kUnknownRootHub = 255;

// The largest step of a sensor's up-time taken from one reading: a day. A sampler starts
// within seconds of its reading; a larger step is an absurd answer, and one past about
// 9.2e15 us would overflow the host instant.
inline constexpr std::uint64_t kMaxUptimeStepUs = 86'400'000'000;

// True when `new_uptime_us` lies more than kMaxUptimeStepUs after `uptime_us`.
constexpr bool uptime_step_too_large(std::uint64_t uptime_us, std::uint64_t new_uptime_us) {
  return new_uptime_us > uptime_us && new_uptime_us - uptime_us > kMaxUptimeStepUs;
}

// One "?dev/usbsync" reading of a Qo sensor.
struct QoSync {
  util::Instant usbsync_at{};  // when the inquiry was sent
  std::uint32_t elapsed_us = 0;  // round trip of the inquiry
  std::uint64_t uptime_us = 0;  // the sensor's up-time in its answer
  std::uint16_t sof_count = 0;  // USB start-of-frame number, 0 to 2047

  // Frame arithmetic on readings.

  // Moves the reading forward to the moment the sensor's up-time was `new_uptime_us`;
  // an up-time earlier than the reading's, or more than kMaxUptimeStepUs later, leaves
  // it unchanged (logged).
  void instant_at_uptime(std::uint64_t new_uptime_us);
  // USB frames from b's reading to a's, from the sensors' 11-bit counters, with the
  // host clock deciding the number of wraps between them.
  static std::int64_t frame_difference(const QoSync& a, const QoSync& b);

  bool operator==(const QoSync&) const = default;
};

void fmt_debug(util::DebugWriter& w, const QoSync& v);

// A reading with the number of the USB root hub the sensor is on.
using QoSyncWithHub = std::pair<QoSync, std::uint8_t>;

// The moment each sensor read its counter: the inquiry's instant plus half its round trip.
std::vector<util::Instant> sync_instants(const std::vector<QoSyncWithHub>& readings);

// One instant per reading, in order: the first reading of each hub keeps its own
// instant; each later one on that hub is placed from the first by their frame difference.
// Readings on the unknown hub (255) are never placed from one another.
std::vector<util::Instant> align_sync_instants(const std::vector<QoSyncWithHub>& readings);

}  // namespace vesk_core::wire::qo
