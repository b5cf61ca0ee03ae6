/*
 * Packs civil time into the two 16-bit DOS fields; the local variant adds the UTC offset first,
 * and the default variant falls back to the epoch.
 */
#include "save_diagnostics/zip_time.h"

#include "clocks/local_time.h"

namespace vesk_core::save_diagnostics {

std::optional<ZipDateTime> zip_date_time(std::chrono::sys_seconds civil) {
  using namespace std::chrono;
  const sys_days day = floor<days>(civil);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // The year has seven bits in the date: 2107 gives 127, the largest that fits.
  if (year < 1980 || year > 2107) return std::nullopt;
  const hh_mm_ss clock_time{civil - day};
  ZipDateTime result;
  result.date = static_cast<std::uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                           static_cast<unsigned>(ymd.day()));
  // 13:45:31 packs as 13 << 11 | 45 << 5 | 15 = 28079, and reads back as 13:45:30.
  result.time = static_cast<std::uint16_t>((clock_time.hours().count() << 11) | (clock_time.minutes().count() << 5) |
                                           (clock_time.seconds().count() / 2));
  return result;
}

std::optional<ZipDateTime> local_zip_date_time(util::SystemTime moment) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(moment);
  return zip_date_time(sys_seconds{seconds + clocks::local_utc_offset(moment)});
}

ZipDateTime default_zip_date_time(util::SystemTime utc_now) {
  return zip_date_time(std::chrono::floor<std::chrono::seconds>(utc_now)).value_or(kZipEpoch);
}

}  // namespace vesk_core::save_diagnostics
