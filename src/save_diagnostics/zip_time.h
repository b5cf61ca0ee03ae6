// Zip (DOS) dates and times: local civil time in two-second steps, years 1980 to 2107.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "util/clock.h"

namespace vesk_core::save_diagnostics {

struct ZipDateTime {
  std::uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
  std::uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2

  bool operator==(const ZipDateTime&) const = default;
};

inline constexpr ZipDateTime kZipEpoch{(1 << 5) | 1, 0};  // 1980-01-01 00:00:00

// A civil date and time (given as if it were UTC); nothing outside 1980 to 2107.
std::optional<ZipDateTime> zip_date_time(std::chrono::sys_seconds civil);
// A moment in local time.
std::optional<ZipDateTime> local_zip_date_time(util::SystemTime moment);
// When a file's own time cannot be had: `utc_now` as civil time, else 1980-01-01.
ZipDateTime default_zip_date_time(util::SystemTime utc_now);

}  // namespace vesk_core::save_diagnostics
