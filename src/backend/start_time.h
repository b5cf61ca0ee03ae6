// A sensor's start record: what the synchronised start and the start-time offsets
// work with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/debug_text.h"
#include "wire/qo/sync_time.h"

namespace vesk_core::backend {

// A sensor's start: from a Qo sensor everything but start_time, from a Ze Rezedi
// device sample_period_us and start_time only.
struct StartTime {
  std::string sensor_id;  // the sensor's serial number
  std::optional<std::uint32_t> sample_period_us;
  std::optional<util::Instant> start_time;
  std::optional<std::uint8_t> usb_root_hub;
  std::optional<wire::qo::QoSync> qo_sync_info;
  std::optional<std::uint16_t> sof_start_frame;

  bool operator==(const StartTime&) const = default;
};

void fmt_debug(util::DebugWriter& w, const StartTime& v);

}  // namespace vesk_core::backend
