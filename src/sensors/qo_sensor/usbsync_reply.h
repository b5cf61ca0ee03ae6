// The answer to "?dev/usbsync": the sensor's USB frame counter and its up-time.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/error.h"

namespace vesk_core::sensors::qo_sensor {

struct UsbSyncAnswer {
  std::uint16_t sof_count = 0;  // 0 to 2047
  std::uint64_t uptime_us = 0;

  bool operator==(const UsbSyncAnswer&) const = default;
};

// Reads "<sof>, <uptime>" (or with a bare comma; further parts are ignored). A reply of
// one part, or a frame counter beyond the bus's 0-2047, is an invalid inquiry response
// (logged); a part that is no number gives the number parser's reason.
wire::Result<UsbSyncAnswer> parse_usbsync_reply(std::string_view label, std::string_view reply);

}  // namespace vesk_core::sensors::qo_sensor
