/*
 * Asks the operating system for the local UTC offset and for a sleep to an absolute time.
 */
#include "clocks/local_time.h"

#include <cerrno>

namespace vesk_core::clocks {

std::chrono::seconds local_utc_offset(util::SystemTime at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // A failed conversion is not reported: the offset is then that of UTC.
  if (localtime_r(&t, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

void sleep_until(util::Instant deadline) {
  // libstdc++'s steady_clock is CLOCK_MONOTONIC.
  const auto since_epoch = deadline.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  // The part below one second: a deadline at 2.5 s gives tv_sec 2 and tv_nsec 500000000.
  ts.tv_nsec = static_cast<long>((since_epoch - secs).count());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace vesk_core::clocks
