// A sensor's start record and a Qo sensor's USB frame-counter reading: what the
// synchronised start and the start-time offsets work with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/debug_text.h"

namespace vesk_core::vesk {

// One "?dev/usbsync" reading of a Qo sensor.
struct QoSync {
  util::Instant usbsync_at{};  // when the inquiry was sent
  std::uint32_t elapsed_us = 0;  // round trip of the inquiry
  std::uint64_t uptime_us = 0;  // the sensor's up-time in its answer
  std::uint16_t sof_count = 0;  // USB start-of-frame number, 0 to 2047

  // Frame arithmetic on readings (sensors/qo_sensor/sync_time.cpp).

  // Moves the reading forward to the moment the sensor's up-time was `new_uptime_us`;
  // an up-time earlier than the reading's leaves it unchanged (logged).
  void instant_at_uptime(std::uint64_t new_uptime_us);
  // USB frames from b's reading to a's, from the sensors' 11-bit counters, with the
  // host clock deciding the number of wraps between them.
  static std::int64_t frame_difference(const QoSync& a, const QoSync& b);

  bool operator==(const QoSync&) const = default;
};

// A sensor's start: from a Qo sensor everything but start_time, from a Ze Rezedi
// device sample_period_us and start_time only.
struct StartTime {
  std::string sensor_id;  // the sensor's serial number
  std::optional<std::uint32_t> sample_period_us;
  std::optional<util::Instant> start_time;
  std::optional<std::uint8_t> usb_root_hub;
  std::optional<QoSync> qo_sync_info;
  std::optional<std::uint16_t> sof_start_frame;

  bool operator==(const StartTime&) const = default;
};

void fmt_debug(util::DebugWriter& w, const QoSync& v);
void fmt_debug(util::DebugWriter& w, const StartTime& v);

}  // namespace vesk_core::vesk
